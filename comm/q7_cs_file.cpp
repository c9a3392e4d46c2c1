// File transfer of the upload file "q7.upl" (kind-19 frames), served inside
// Q7Cs_NextRequest. One transfer at a time for the whole server: it belongs to the client
// that opened it, and another client's sub-commands get their failure status until the
// owner closes it or goes away.
#include <cstring>

#include "comm/q7_cs.h"
#include "comm/q7_cs_file.h"
#include "comm/q7_cs_internal.h"
#include "core/os/q7_upl.h"

using namespace q7cs;

namespace {

constexpr uint16_t kReadBlock = 800;
constexpr size_t kNameMax = 255;

Q7Os_File* upl(const Q7CsServer* server) { return reinterpret_cast<Q7Os_File*>(server->upl_handle); }
void* dir(const Q7CsServer* server) { return reinterpret_cast<void*>(server->dir_handle); }

// False when the open file's close failed: bytes the workstation counted as stored may be
// missing from it.
bool close_upload(Q7CsServer* server) {
  bool closed = !server->upl_handle || Q7Os_UplClose(upl(server));
  server->upl_handle = 0;
  if (!server->dir_handle) server->transfer_owner = 0;
  return closed;
}

void close_listing(Q7CsServer* server) {
  if (server->dir_handle) Q7Os_DirClose(dir(server));
  server->dir_handle = 0;
  if (!server->upl_handle) server->transfer_owner = 0;
}

// A NUL-terminated name of at most kNameMax characters inside [p, p + room), else null.
const char* frame_name(const uint8_t* p, uint32_t room) {
  if (room > kNameMax + 1) room = kNameMax + 1;
  return std::memchr(p, 0, room) ? reinterpret_cast<const char*>(p) : nullptr;
}

// One request to a sub-command: the frame, and where the answer data go.
struct Transfer {
  Q7CsServer* server;
  int slot;
  const uint8_t* rx;
  uint32_t frame;  // request bytes
  uint8_t* data;   // the answer's data
  uint16_t n;      // answer data bytes
};

void take_transfer(Transfer& t) { t.server->transfer_owner = static_cast<uint16_t>(t.slot); }

// The announced size is not used.
bool serve_open_write(Transfer& t) {
  close_upload(t.server);
  t.server->checksum = 0xFFFFFFFFu;
  const char* name = t.frame >= 11 ? frame_name(t.rx + 10, t.frame - 10) : nullptr;
  Q7Os_File* h = name ? Q7Os_UplCreate(name) : nullptr;
  if (!h) return false;
  t.server->upl_handle = reinterpret_cast<uintptr_t>(h);
  take_transfer(t);
  return true;
}

bool serve_write(Transfer& t) {
  uint32_t count = t.frame >= 8 ? Q7_GetBE16(t.rx + 6) : 0;
  if (!t.server->upl_handle || t.frame < 8 || 8u + count > t.frame) return false;
  // A failed write is reported and kept out of the checksum, so it can be repeated.
  if (count > 0 && !Q7Os_UplWrite(upl(t.server), count, t.rx + 8)) return false;
  t.server->checksum = Q7Cs_TransferChecksum(t.server->checksum, t.rx + 8, count);
  return true;
}

bool serve_close(Transfer& t) {
  if (!t.server->upl_handle) return false;
  // A close that fails loses what was still buffered: the store did not succeed.
  if (!close_upload(t.server)) return false;
  Q7_PutBE32(t.data, t.server->checksum);
  t.n = 4;
  return true;
}

bool serve_open_read(Transfer& t) {
  close_upload(t.server);
  t.server->checksum = 0xFFFFFFFFu;
  const char* name = t.frame >= 7 ? frame_name(t.rx + 6, t.frame - 6) : nullptr;
  uint32_t size = 0;
  Q7Os_File* h = name ? Q7Os_UplOpen(name, &size) : nullptr;
  if (!h) return false;
  t.server->upl_handle = reinterpret_cast<uintptr_t>(h);
  take_transfer(t);
  Q7_PutBE32(t.data, size);
  t.n = 4;
  return true;
}

bool serve_read(Transfer& t) {
  if (!t.server->upl_handle) return false;
  uint16_t got = Q7Os_UplRead(upl(t.server), kReadBlock, t.data + 2);
  if (got > kReadBlock) got = kReadBlock;
  t.server->checksum = Q7Cs_TransferChecksum(t.server->checksum, t.data + 2, uint32_t(got));
  Q7_PutBE16(t.data, got);
  t.n = uint16_t(2 + got);
  return true;
}

bool serve_dir_open(Transfer& t) {
  close_listing(t.server);
  void* h = Q7Os_DirOpen("*");
  if (!h) return false;
  t.server->dir_handle = reinterpret_cast<uintptr_t>(h);
  take_transfer(t);
  return true;
}

bool serve_dir_next(Transfer& t) {
  if (!t.server->dir_handle) return false;
  char name[2 * kNameMax + 2] = {};  // the platform writes at most a path's length
  if (!Q7Os_DirNext(dir(t.server), name)) name[0] = 0;
  name[kNameMax] = 0;
  size_t len = std::strlen(name);
  std::memcpy(t.data, name, len + 1);
  t.n = uint16_t(len + 1);
  return true;
}

bool serve_dir_close(Transfer& t) {
  if (!t.server->dir_handle) return false;
  close_listing(t.server);
  return true;
}

bool serve_apply(Transfer& t) {
  close_upload(t.server);
  return Q7Os_UplApply() != 0;
}

// A sub-command's handler and the status it answers when it fails, or when another client
// holds the transfer.
struct SubCommand {
  bool (*serve)(Transfer&);
  uint16_t failure;
};

SubCommand sub_command(uint8_t sub) {
  switch (sub) {
    case Q7CS_FT_OPEN_WRITE: return {serve_open_write, Q7CS_FT_ERR_OPEN_WRITE};
    case Q7CS_FT_WRITE: return {serve_write, Q7CS_FT_ERR_WRITE};
    case Q7CS_FT_CLOSE: return {serve_close, Q7CS_FT_ERR_CLOSE};
    case Q7CS_FT_OPEN_READ: return {serve_open_read, Q7CS_FT_ERR_OPEN_READ};
    case Q7CS_FT_READ: return {serve_read, Q7CS_FT_ERR_READ};
    case Q7CS_FT_CLOSE_READ: return {serve_close, Q7CS_FT_ERR_CLOSE};
    case Q7CS_FT_DIR_OPEN: return {serve_dir_open, Q7CS_FT_ERR_DIR_OPEN};
    case Q7CS_FT_DIR_NEXT: return {serve_dir_next, Q7CS_FT_ERR_DIR_NEXT};
    case Q7CS_FT_DIR_CLOSE: return {serve_dir_close, Q7CS_FT_ERR_DIR_CLOSE};
    case Q7CS_FT_APPLY: return {serve_apply, Q7CS_FT_ERR_APPLY};
    default: return {nullptr, Q7CS_FT_ERR_COMMAND};
  }
}

}  // namespace

namespace q7cs {
void end_transfer(Q7CsServer* server) {
  close_upload(server);
  close_listing(server);
  server->transfer_owner = 0;
}
}  // namespace q7cs

uint32_t Q7Cs_TransferChecksum(uint32_t checksum, const uint8_t* data, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    checksum ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      bool out = checksum & 1u;
      checksum >>= 1;
      if (out) checksum ^= 0xA000A001u;
    }
  }
  return checksum;
}

void Q7Cs_FileTransfer(Q7CsServer* server, int slot) {
  Q7CsSlot* s = request_slot(server, slot);
  if (!s) return;
  uint8_t* answer = Q7Cs_GetAnswerFrame(server, slot);
  if (!answer) {
    Q7Cs_ReleaseRequest(server, slot);
    return;
  }
  Transfer t{server, slot, s->rx, Q7Cs_GetRequestLength(server, slot), answer + 8, 0};
  uint8_t sub = t.frame >= 6 ? t.rx[5] : 0;
  SubCommand command = sub_command(sub);
  bool other_owner = server->transfer_owner != 0 && server->transfer_owner != slot;
  uint16_t status = Q7CS_FT_DONE;
  if (!command.serve || other_owner || !command.serve(t)) {
    status = command.failure;
    t.n = 0;
  }
  answer[0] = t.rx[0];
  answer[1] = t.rx[1];
  Q7_PutBE16(answer + 2, static_cast<uint16_t>(t.n + 4));
  answer[4] = Q7CS_KIND_FILE_TRANSFER;
  Q7_PutBE16(answer + 5, status);
  answer[7] = sub;
  Q7Cs_SendRawAnswer(server, slot, static_cast<uint16_t>(8 + t.n));
  Q7Cs_ReleaseRequest(server, slot);
}
