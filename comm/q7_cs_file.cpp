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

// Failure status of each sub-command (index = sub-command).
constexpr uint16_t kFailure[Q7CS_FT_APPLY + 1] = {
    Q7CS_FT_ERR_COMMAND,    Q7CS_FT_ERR_OPEN_WRITE, Q7CS_FT_ERR_WRITE,    Q7CS_FT_ERR_CLOSE,
    Q7CS_FT_ERR_OPEN_READ,  Q7CS_FT_ERR_READ,       Q7CS_FT_ERR_CLOSE,    Q7CS_FT_ERR_DIR_OPEN,
    Q7CS_FT_ERR_DIR_NEXT,   Q7CS_FT_ERR_DIR_CLOSE,  Q7CS_FT_ERR_APPLY};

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
  const uint8_t* rx = s->rx;
  uint32_t frame = Q7Cs_GetRequestLength(server, slot);
  uint8_t sub = frame >= 6 ? rx[5] : 0;
  uint8_t* data = answer + 8;
  uint16_t n = 0;  // answer data bytes
  uint16_t status = Q7CS_FT_DONE;
  bool other_owner = server->transfer_owner != 0 && server->transfer_owner != slot;

  if (sub < Q7CS_FT_OPEN_WRITE || sub > Q7CS_FT_APPLY) {
    status = Q7CS_FT_ERR_COMMAND;
  } else if (other_owner) {
    status = kFailure[sub];
  } else {
    switch (sub) {
      case Q7CS_FT_OPEN_WRITE: {  // the announced size is not used
        close_upload(server);
        server->checksum = 0xFFFFFFFFu;
        const char* name = frame >= 11 ? frame_name(rx + 10, frame - 10) : nullptr;
        Q7Os_File* h = name ? Q7Os_UplCreate(name) : nullptr;
        if (!h) {
          status = Q7CS_FT_ERR_OPEN_WRITE;
          break;
        }
        server->upl_handle = reinterpret_cast<uintptr_t>(h);
        server->transfer_owner = static_cast<uint16_t>(slot);
        break;
      }
      case Q7CS_FT_WRITE: {
        uint32_t count = frame >= 8 ? Q7_GetBE16(rx + 6) : 0;
        if (!server->upl_handle || frame < 8 || 8u + count > frame) {
          status = Q7CS_FT_ERR_WRITE;
          break;
        }
        // A failed write is reported and kept out of the checksum, so it can be repeated.
        if (count > 0 && !Q7Os_UplWrite(upl(server), count, rx + 8)) {
          status = Q7CS_FT_ERR_WRITE;
          break;
        }
        server->checksum = Q7Cs_TransferChecksum(server->checksum, rx + 8, count);
        break;
      }
      case Q7CS_FT_CLOSE:
      case Q7CS_FT_CLOSE_READ:
        if (!server->upl_handle) {
          status = Q7CS_FT_ERR_CLOSE;
          break;
        }
        // A close that fails loses what was still buffered: the store did not succeed.
        if (!close_upload(server)) {
          status = Q7CS_FT_ERR_CLOSE;
          break;
        }
        Q7_PutBE32(data, server->checksum);
        n = 4;
        break;
      case Q7CS_FT_OPEN_READ: {
        close_upload(server);
        server->checksum = 0xFFFFFFFFu;
        const char* name = frame >= 7 ? frame_name(rx + 6, frame - 6) : nullptr;
        uint32_t size = 0;
        Q7Os_File* h = name ? Q7Os_UplOpen(name, &size) : nullptr;
        if (!h) {
          status = Q7CS_FT_ERR_OPEN_READ;
          break;
        }
        server->upl_handle = reinterpret_cast<uintptr_t>(h);
        server->transfer_owner = static_cast<uint16_t>(slot);
        Q7_PutBE32(data, size);
        n = 4;
        break;
      }
      case Q7CS_FT_READ: {
        if (!server->upl_handle) {
          status = Q7CS_FT_ERR_READ;
          break;
        }
        uint16_t got = Q7Os_UplRead(upl(server), kReadBlock, data + 2);
        if (got > kReadBlock) got = kReadBlock;
        server->checksum = Q7Cs_TransferChecksum(server->checksum, data + 2, static_cast<uint32_t>(got));
        Q7_PutBE16(data, static_cast<uint16_t>(got));
        n = static_cast<uint16_t>(2 + got);
        break;
      }
      case Q7CS_FT_DIR_OPEN: {
        close_listing(server);
        void* h = Q7Os_DirOpen("*");
        if (!h) {
          status = Q7CS_FT_ERR_DIR_OPEN;
          break;
        }
        server->dir_handle = reinterpret_cast<uintptr_t>(h);
        server->transfer_owner = static_cast<uint16_t>(slot);
        break;
      }
      case Q7CS_FT_DIR_NEXT: {
        if (!server->dir_handle) {
          status = Q7CS_FT_ERR_DIR_NEXT;
          break;
        }
        char name[2 * kNameMax + 2] = {};  // the platform writes at most a path's length
        if (!Q7Os_DirNext(dir(server), name)) name[0] = 0;
        name[kNameMax] = 0;
        size_t len = std::strlen(name);
        std::memcpy(data, name, len + 1);
        n = static_cast<uint16_t>(len + 1);
        break;
      }
      case Q7CS_FT_DIR_CLOSE:
        if (!server->dir_handle) {
          status = Q7CS_FT_ERR_DIR_CLOSE;
          break;
        }
        close_listing(server);
        break;
      case Q7CS_FT_APPLY:
        close_upload(server);
        if (Q7Os_UplApply() == 0) status = Q7CS_FT_ERR_APPLY;
        break;
    }
  }
  answer[0] = rx[0];
  answer[1] = rx[1];
  Q7_PutBE16(answer + 2, static_cast<uint16_t>(n + 4));
  answer[4] = Q7CS_KIND_FILE_TRANSFER;
  Q7_PutBE16(answer + 5, status);
  answer[7] = sub;
  Q7Cs_SendRawAnswer(server, slot, static_cast<uint16_t>(8 + n));
  Q7Cs_ReleaseRequest(server, slot);
}
