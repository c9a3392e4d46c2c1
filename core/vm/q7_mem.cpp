// Application storage: the three memory blocks, their files and the download stream.
//
// Whole files are never written in place: a save or a download goes to a temporary file
// beside the target, every write is checked, and the target is replaced by a rename only
// when the temporary file is complete. A failure or a power cut leaves the old file.
#include "core/vm/q7_mem.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <string>

#include "core/vm/q7_database.h"
#include "core/vm/q7_mem_file.h"

const char* const Q7MEM_CODE_FILE = "\\System_Disk\\Trelvane\\q7.cod";
const char* const Q7MEM_HOT_FILE = "\\q7.hot";
const char* const Q7MEM_CHANGE_FILE = "\\System_Disk\\Trelvane\\q7.upd";
const char* const Q7MEM_UPLOAD_FILE = "\\System_Disk\\Trelvane\\q7.upl";

namespace {

constexpr uint32_t kPiece = 4096;

// The one shared file handle of load, save and download; `owner` is the block type of an
// open download (0 for none).
Q7MemFile* g_file = nullptr;
uint16_t g_downloadType = 0;

const char* fileOf(uint16_t type) {
  switch (type) {
    case Q7MEM_CODE: return Q7MEM_CODE_FILE;
    case Q7MEM_DATA: return Q7MEM_HOT_FILE;
    case Q7MEM_CHANGE: return Q7MEM_CHANGE_FILE;
    default: return nullptr;
  }
}

std::string tempOf(const char* file) { return std::string(file) + ".tmp"; }

// Closes whatever the shared handle holds. An open download ends here unfinished: its
// temporary file is removed, so the image it was to replace stays.
void closeShared() {
  if (!g_file) return;
  Q7MemFile_Close(g_file);
  g_file = nullptr;
  if (g_downloadType) {
    Q7MemFile_Delete(tempOf(fileOf(g_downloadType)).c_str());
    g_downloadType = 0;
  }
}

void clearBlock(Q7MemBlock* b) {
  uint16_t type = b->type;
  *b = Q7MemBlock{};
  b->type = type;
}

// 8-aligned zero-filled storage; the database's typed tables rely on the alignment.
uint8_t* allocate(uint32_t n) {
  return static_cast<uint8_t*>(std::calloc(n ? n : 1, 1));
}

void setAllocated(Q7MemBlock* b, uint8_t* data, uint32_t n) {
  b->flags = Q7MEM_ALLOCATED;
  b->lock_count = 0;
  b->save_after_change = 0;
  b->size = n;
  b->current = nullptr;
  b->data = data;
  b->image = Q7CodeImage{data, n};
}

bool writeAll(Q7MemFile* f, const uint8_t* data, uint32_t n) {
  for (uint32_t done = 0; done < n;) {
    uint32_t piece = n - done < kPiece ? n - done : kPiece;
    if (!Q7MemFile_Write(f, data + done, piece)) return false;
    done += piece;
  }
  return true;
}

// Reads a whole file into a new buffer, in pieces of at most 4096 bytes. False (nothing
// allocated) for a missing or empty file, one larger than any database, or a failed read.
bool readWhole(const char* path, uint8_t** out, uint32_t* out_size) {
  Q7MemFile* f = Q7MemFile_OpenRead(path);
  if (!f) return false;
  int64_t size = Q7MemFile_Size(f);
  uint8_t* data = size > 0 && size <= int64_t(Q7DB_MAX_SIZE) ? allocate(uint32_t(size)) : nullptr;
  bool ok = data != nullptr;
  for (uint32_t done = 0; ok && done < uint32_t(size);) {
    uint32_t want = uint32_t(size) - done < kPiece ? uint32_t(size) - done : kPiece;
    uint32_t got = Q7MemFile_Read(f, data + done, want);
    if (got == 0) ok = false;
    done += got;
  }
  Q7MemFile_Close(f);
  if (!ok) {
    std::free(data);
    return false;
  }
  *out = data;
  *out_size = uint32_t(size);
  return true;
}

// The check a start makes, on a downloaded image before it may replace a stored one: a
// damaged download must not cost the application that still starts. 0, or the check's error.
int checkDownloaded(const char* path) {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!readWhole(path, &data, &size)) return Q7CODE_STRUCTURE;
  Q7CodeImage image{data, size};
  int rc = Q7Code_Check(&image);
  std::free(data);
  return rc;
}

}  // namespace

// ---- block level ---------------------------------------------------------------------------

int Q7Mem_AllocBlock(Q7MemBlock* b, uint32_t n) {
  if (!b || b->flags != 0) return 1;
  uint8_t* data = allocate(n);
  if (!data) return 1;
  setAllocated(b, data, n);
  return 0;
}

int Q7Mem_LoadBlock(Q7MemBlock* b) {
  closeShared();
  if (!b || b->flags != 0 || !fileOf(b->type)) return 1;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!readWhole(fileOf(b->type), &data, &size)) {
    clearBlock(b);
    return 1;
  }
  setAllocated(b, data, size);
  return 0;
}

int Q7Mem_FreeBlock(Q7MemBlock* b) {
  if (!b || b->flags != Q7MEM_ALLOCATED) return 1;
  Q7DB_ReleaseImage(&b->image);
  std::free(b->data);
  clearBlock(b);
  return 0;
}

int Q7Mem_LockBlock(Q7MemBlock* b) {
  if (!b || !(b->flags & Q7MEM_ALLOCATED)) return 1;
  ++b->lock_count;
  b->flags |= Q7MEM_LOCKED;
  b->current = b->data;
  return 0;
}

int Q7Mem_UnlockBlock(Q7MemBlock* b) {
  if (!b || !(b->flags & Q7MEM_ALLOCATED) || !(b->flags & Q7MEM_LOCKED)) return 1;
  if (--b->lock_count <= 0) {
    b->lock_count = 0;
    b->current = nullptr;
    b->flags &= uint16_t(~Q7MEM_LOCKED);
  }
  return 0;
}

int Q7Mem_SaveBlock(Q7MemBlock* b) {
  closeShared();
  if (!b || !(b->flags & Q7MEM_ALLOCATED)) return 1;
  if (b->type != Q7MEM_CODE && b->type != Q7MEM_DATA) return 1;
  const char* file = fileOf(b->type);
  std::string temp = tempOf(file);
  g_file = Q7MemFile_Create(temp.c_str());
  if (!g_file) return 1;
  bool ok = writeAll(g_file, b->data, b->size);
  ok = Q7MemFile_Close(g_file) && ok;
  g_file = nullptr;
  // A failed write is reported and leaves the previous file as it was.
  if (!ok || !Q7MemFile_Rename(temp.c_str(), file)) {
    Q7MemFile_Delete(temp.c_str());
    return 1;
  }
  return 0;
}

int Q7Mem_OpenDownload(Q7MemBlock* b) {
  closeShared();
  if (!b || b->flags != 0 || (b->type != Q7MEM_CODE && b->type != Q7MEM_CHANGE)) return 1;
  // A new change download makes the update before it void: whatever becomes of this one,
  // a change request never applies an earlier download.
  if (b->type == Q7MEM_CHANGE && Q7MemFile_Exists(Q7MEM_CHANGE_FILE))
    Q7MemFile_Delete(Q7MEM_CHANGE_FILE);
  g_file = Q7MemFile_Create(tempOf(fileOf(b->type)).c_str());
  if (!g_file) return 1;
  g_downloadType = b->type;
  if (b->type == Q7MEM_CODE && Q7MemFile_Exists(Q7MEM_UPLOAD_FILE))
    Q7MemFile_Delete(Q7MEM_UPLOAD_FILE);
  return 0;
}

int Q7Mem_WriteDownload(Q7MemBlock* b, const Q7DownloadParams* p) {
  if (!b || b->flags != 0 || (b->type != Q7MEM_CODE && b->type != Q7MEM_CHANGE)) return 1;
  if (!g_file || g_downloadType != b->type || !p) return 1;
  if (p->length != 0 && (!p->data || !Q7MemFile_Write(g_file, p->data, p->length))) {
    closeShared();  // the unfinished download is dropped; the old file stays
    return 1;
  }
  return 0;
}

int Q7Mem_CloseDownload(Q7MemBlock* b) {
  if (!b || b->flags != 0 || !g_file || g_downloadType != b->type) return 1;
  const char* file = fileOf(b->type);
  std::string temp = tempOf(file);
  int closed = Q7MemFile_Close(g_file);
  g_file = nullptr;
  g_downloadType = 0;
  // A code download must pass the start's check before it may replace the stored
  // application. A change download is stored as it came: the change request checks it
  // (a damaged image is refused there with 43, the running application untouched).
  int rc = !closed ? 1 : b->type == Q7MEM_CODE ? checkDownloaded(temp.c_str()) : 0;
  if (rc == 0 && !Q7MemFile_Rename(temp.c_str(), file)) rc = 1;
  if (rc != 0) Q7MemFile_Delete(temp.c_str());
  return rc;
}

// ---- set level -----------------------------------------------------------------------------

void Q7Mem_InitSet(Q7MemSet* s, uint32_t owner) {
  *s = Q7MemSet{};
  s->owner = owner;
  s->code.type = Q7MEM_CODE;
  s->data.type = Q7MEM_DATA;
  s->change.type = Q7MEM_CHANGE;
}

void Q7Mem_FreeCodeAndData(Q7MemSet* s) {
  Q7Mem_FreeBlock(&s->code);
  Q7Mem_FreeBlock(&s->data);
}

int Q7Mem_LoadCode(Q7MemSet* s) { return Q7Mem_LoadBlock(&s->code); }
int Q7Mem_FreeCode(Q7MemSet* s) { return Q7Mem_FreeBlock(&s->code); }
const Q7CodeImage* Q7Mem_LockCode(Q7MemSet* s) {
  return Q7Mem_LockBlock(&s->code) == 0 ? &s->code.image : nullptr;
}
int Q7Mem_UnlockCode(Q7MemSet* s) { return Q7Mem_UnlockBlock(&s->code); }

int Q7Mem_LoadChange(Q7MemSet* s) { return Q7Mem_LoadBlock(&s->change); }
int Q7Mem_FreeChange(Q7MemSet* s) { return Q7Mem_FreeBlock(&s->change); }
const Q7CodeImage* Q7Mem_LockChange(Q7MemSet* s) {
  return Q7Mem_LockBlock(&s->change) == 0 ? &s->change.image : nullptr;
}
int Q7Mem_UnlockChange(Q7MemSet* s) { return Q7Mem_UnlockBlock(&s->change); }

int Q7Mem_AllocData(Q7MemSet* s, uint32_t n) { return Q7Mem_AllocBlock(&s->data, n); }
int Q7Mem_FreeData(Q7MemSet* s) { return Q7Mem_FreeBlock(&s->data); }
Q7Database* Q7Mem_LockData(Q7MemSet* s) {
  return Q7Mem_LockBlock(&s->data) == 0 ? reinterpret_cast<Q7Database*>(s->data.data) : nullptr;
}
int Q7Mem_UnlockData(Q7MemSet* s) { return Q7Mem_UnlockBlock(&s->data); }

int Q7Mem_LoadData(Q7MemSet* s) {
  if (Q7Mem_LoadBlock(&s->data) != 0) return 1;
  // "\q7.hot" comes from disk: its own descriptors must account for every byte and its
  // kernel block must carry the mark before anything is linked.
  int rc = Q7DB_CheckHotImage(s->data.data, s->data.size);
  if (rc != 0) Q7Mem_FreeBlock(&s->data);
  return rc;
}

int Q7Mem_SaveData(Q7MemSet* s) { return Q7Mem_SaveBlock(&s->data); }

int Q7Mem_CommitChange(Q7MemSet* s) {
  if (!(s->change.flags & Q7MEM_ALLOCATED) || (s->code.flags & Q7MEM_LOCKED)) return 1;
  if (s->code.flags != 0 && Q7Mem_FreeBlock(&s->code) != 0) return 1;
  Q7DB_ReleaseImage(&s->change.image);  // the view moves to the code block
  s->code = s->change;
  s->code.type = Q7MEM_CODE;
  s->code.save_after_change = 1;
  s->code.image = Q7CodeImage{s->code.data, s->code.size};
  s->code.current = s->code.lock_count > 0 ? s->code.data : nullptr;
  clearBlock(&s->change);
  return 0;
}

int Q7Mem_SaveCodeIfChanged(Q7MemSet* s) {
  return s->code.save_after_change ? Q7Mem_SaveBlock(&s->code) : 0;
}

static int download(Q7MemBlock* b, int kind, const Q7DownloadParams* p) {
  switch (kind) {
    case Q7MEM_DL_OPEN: return Q7Mem_OpenDownload(b);
    case Q7MEM_DL_WRITE: return Q7Mem_WriteDownload(b, p);
    case Q7MEM_DL_CLOSE: return Q7Mem_CloseDownload(b);
    default: return 1;
  }
}

int Q7Mem_DownloadCode(Q7MemSet* s, int kind, const Q7DownloadParams* p) {
  return download(&s->code, kind, p);
}
int Q7Mem_DownloadChange(Q7MemSet* s, int kind, const Q7DownloadParams* p) {
  return download(&s->change, kind, p);
}

void Q7Mem_RemoveStaleTemporaries() {
  for (const char* f : {Q7MEM_CODE_FILE, Q7MEM_HOT_FILE, Q7MEM_CHANGE_FILE})
    Q7MemFile_Delete(tempOf(f).c_str());
}

void Q7Mem_ResetFileAttributes() {
  for (const char* f : {Q7MEM_CODE_FILE, Q7MEM_HOT_FILE, Q7MEM_CHANGE_FILE}) {
    uint32_t a = Q7MemFile_GetAttributes(f);
    if (a != Q7MEMFILE_NONE && a != Q7MEMFILE_ARCHIVE)
      Q7MemFile_SetAttributes(f, Q7MEMFILE_ARCHIVE);
  }
}
