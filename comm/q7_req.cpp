// Workstation request handler: one kind-1 request (ping, multi-item read, immediate code,
// subscriptions, memory read) served against the VM database between two cycles.
#include <cstring>

#include "comm/q7_cs.h"
#include "comm/q7_cs_internal.h"
#include "comm/q7_pub.h"
#include "comm/q7_req.h"
#include "comm/q7_req_items.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"


namespace {

constexpr uint16_t kEndWord = 68;  // closes the immediate code (OP_RET)
constexpr uint32_t kMemReadMax = 1000;
// A memory read's answer byte for what it refuses.
constexpr uint8_t kMemRefused = 6;  // a bad table, length or range
constexpr uint8_t kMemNoApplication = 69;
constexpr uint8_t kMemWrongCode = 70;  // not the application's code identifier
// Memory-read tables past the 40 of the database.
constexpr uint8_t kTableStringCaps = 254;  // the code image's string-capacity list
constexpr uint8_t kTableDatabase = 255;    // the whole database from its descriptors

// Only event-server clients 1..32 exist; any other id would reach the static items.
bool valid_client(uint16_t id) { return id >= 1 && id <= 32; }

int ping(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out, uint8_t* status) {
  static const uint8_t answer[6] = {0x23, 0x28, 0, 0, 0, 0};  // 9000: the event-server port
  std::memcpy(out, answer, sizeof answer);
  if (db) {
    const Q7KernelBlock* kb = Q7DB_GetKernel(db);
    uint32_t asked = n >= 4 ? Q7_GetBE32(data) : 0;
    if (kb && kb->check_value != 0 && kb->check_value != asked) *status = Q7CS_STATUS_FAILED;
  }
  return 6;
}

uint8_t Q7Cs_AppendImmediate(Q7Database* db, const uint8_t* data, uint32_t n) {
  if (!db) return Q7CS_STATUS_OK;
  Q7AppStatus* st = Q7DB_GetStatus(db);
  uint8_t* buffer = Q7DB_TableData(db, Q7TB_IMMEDIATE);
  uint64_t capacity = Q7DB_TableBytes(db, Q7TB_IMMEDIATE);
  if (!st || !buffer) return Q7CS_STATUS_FAILED;
  if (n % 2 != 0) return Q7CS_STATUS_FAILED;  // code is 16-bit words
  uint64_t queued = st->immediate_length;
  if (queued % 2 != 0 || n + queued + 2 > capacity) return Q7CS_STATUS_FAILED;
  for (uint32_t i = 0; i < n; i += 2) {
    uint16_t word = Q7_GetBE16(data + i);
    std::memcpy(buffer + queued + i, &word, 2);
  }
  std::memcpy(buffer + queued + n, &kEndWord, 2);
  st->immediate_length = static_cast<uint16_t>(queued + n);
  return Q7CS_STATUS_OK;
}

// Subscription requests. Item layouts: [type, index(2), (raw offset(4)), client(2), (k, k
// words)].
int subscriptions(Q7Database* db, int type, const uint8_t* data, uint32_t n, uint8_t* out,
                  uint8_t* status) {
  bool subscribe = type == Q7CS_REQ_SUBSCRIBE || type == Q7CS_REQ_SUBSCRIBE_RAW;
  bool raw = type == Q7CS_REQ_SUBSCRIBE_RAW || type == Q7CS_REQ_UNSUBSCRIBE_RAW;
  if (!db) {
    *status = subscribe ? Q7CS_STATUS_FAILED : Q7CS_STATUS_OK;
    return 0;
  }
  if (n < 1) {
    *status = Q7CS_STATUS_FAILED;
    return 0;
  }
  uint32_t count = data[0];
  uint32_t at = 1, len = subscribe ? 1 : 0;
  uint32_t head = raw ? 9 : 5;  // bytes before k
  if (subscribe && 1 + count * ((raw ? 7u : 3u) + 1) > q7req::kAnswerRoom) {
    *status = Q7CS_STATUS_FAILED;
    return 0;
  }
  if (subscribe) out[0] = static_cast<uint8_t>(count);
  // Check the whole request first: a malformed one changes nothing.
  for (uint32_t i = 0, p = 1; i < count; ++i) {
    if (p + head + (subscribe ? 1 : 0) > n) {
      *status = Q7CS_STATUS_FAILED;
      return 0;
    }
    p += head;
    if (subscribe) p += 1 + 2u * data[p];
    if (p > n) {
      *status = Q7CS_STATUS_FAILED;
      return 0;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* item = data + at;
    uint8_t code = item[0];
    uint16_t index = Q7_GetBE16(item + 1);
    uint32_t offset = raw ? Q7_GetBE32(item + 3) : 0;
    uint16_t client = Q7_GetBE16(item + (raw ? 7 : 3));
    at += head;
    if (subscribe) {
      at += 1 + 2u * data[at];
      uint32_t echo = raw ? 7 : 3;
      std::memcpy(out + len, item, echo);
      // The OK byte says whether the item was accepted; the item number stays ours.
      out[len + echo] =
          valid_client(client) && Q7Pub_AddItem(db, client, code, index, 0, offset) != 0 ? 1 : 0;
      len += echo + 1;
    } else if (valid_client(client)) {
      Q7Pub_RemoveItem(db, client, code, index, offset);
    }
  }
  return static_cast<int>(len);
}

int Q7Cs_SubscribeItems(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out,
                        uint8_t* status) {
  return subscriptions(db, Q7CS_REQ_SUBSCRIBE, data, n, out, status);
}
int Q7Cs_UnsubscribeItems(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out,
                          uint8_t* status) {
  return subscriptions(db, Q7CS_REQ_UNSUBSCRIBE, data, n, out, status);
}
int Q7Cs_SubscribeRawItems(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out,
                           uint8_t* status) {
  return subscriptions(db, Q7CS_REQ_SUBSCRIBE_RAW, data, n, out, status);
}
int Q7Cs_UnsubscribeRawItems(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out,
                             uint8_t* status) {
  return subscriptions(db, Q7CS_REQ_UNSUBSCRIBE_RAW, data, n, out, status);
}

// Base and byte size of what a memory read may address.
bool memory_base(Q7Database* db, uint8_t table, const uint8_t** base, uint64_t* size) {
  if (table < Q7TB_COUNT) {
    *base = Q7DB_TableData(db, table);
    *size = *base ? Q7DB_TableBytes(db, table) : 0;
    return true;
  }
  if (table == kTableDatabase) {
    *base = reinterpret_cast<const uint8_t*>(db);
    *size = Q7DB_GetSize(db);
    return true;
  }
  if (table == kTableStringCaps) {
    const Q7CodeImage* image = Q7DB_GetImage(db);
    uint32_t initial = image ? Q7Code_HeaderWord(image, Q7CH_INITIAL) : 0;
    uint32_t list = 0;
    if (!image || !initial || !Q7Code_Read32(image, uint64_t(initial) + 24, &list) || list == 0 ||
        list >= image->size)
      return false;
    *base = image->bytes + list;
    *size = image->size - list;
    return true;
  }
  return false;
}

int Q7Cs_ReadMemory(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out) {
  if (!db) {
    out[0] = kMemNoApplication;
    return 1;
  }
  if (n < 11) {
    out[0] = kMemRefused;
    return 1;
  }
  uint8_t table = data[0];
  uint32_t offset = Q7_GetBE32(data + 1);
  uint16_t length = Q7_GetBE16(data + 5);
  uint32_t code_id = Q7_GetBE32(data + 7);
  if ((table >= Q7TB_COUNT && table < kTableStringCaps) || length > kMemReadMax) {
    out[0] = kMemRefused;
    return 1;
  }
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || st->code_id != code_id) {
    out[0] = kMemWrongCode;
    return 1;
  }
  const uint8_t* base = nullptr;
  uint64_t size = 0;
  // A range that leaves the addressed table or image is refused like a bad table.
  if (!memory_base(db, table, &base, &size) || uint64_t(offset) + length > size ||
      (length > 0 && !base)) {
    out[0] = kMemRefused;
    return 1;
  }
  out[0] = 0;
  std::memcpy(out + 1, data, 7);
  if (length) std::memcpy(out + 8, base + offset, length);
  return 8 + length;
}

}  // namespace

uint16_t Q7Cs_ServeRequest(Q7Database* db, const uint8_t* request, uint16_t request_len,
                           uint8_t* answer) {
  if (!answer) return 0;
  answer[0] = request && request_len >= 1 ? request[0] : 0;
  answer[1] = Q7CS_STATUS_FAILED;
  answer[2] = answer[3] = 0;
  if (!request || request_len < 4) return 4;
  uint8_t type = request[1];
  uint32_t n = Q7_GetBE16(request + 2);
  // The data length must lie inside what was received.
  if (n > request_len - 4u) return 4;
  const uint8_t* data = request + 4;
  uint8_t* out = answer + 4;
  uint8_t status = Q7CS_STATUS_OK;
  int m = 0;
  switch (type) {
    case Q7CS_REQ_PING:
      m = ping(db, data, n, out, &status);
      break;
    case Q7CS_REQ_READ_ITEMS:
      m = q7req::Q7Cs_ReadItems(db, data, n, out);
      if (m < 0) {
        m = 0;
        status = Q7CS_STATUS_FAILED;
      }
      break;
    case Q7CS_REQ_IMMEDIATE:
      status = Q7Cs_AppendImmediate(db, data, n);
      break;
    case Q7CS_REQ_SUBSCRIBE:
      m = Q7Cs_SubscribeItems(db, data, n, out, &status);
      break;
    case Q7CS_REQ_UNSUBSCRIBE:
      m = Q7Cs_UnsubscribeItems(db, data, n, out, &status);
      break;
    case Q7CS_REQ_SUBSCRIBE_RAW:
      m = Q7Cs_SubscribeRawItems(db, data, n, out, &status);
      break;
    case Q7CS_REQ_UNSUBSCRIBE_RAW:
      m = Q7Cs_UnsubscribeRawItems(db, data, n, out, &status);
      break;
    case Q7CS_REQ_READ_MEMORY:
      m = Q7Cs_ReadMemory(db, data, n, out);
      break;
    default:
      status = Q7CS_STATUS_FAILED;
      break;
  }
  answer[1] = status;
  Q7_PutBE16(answer + 2, static_cast<uint16_t>(m));
  return static_cast<uint16_t>(m + 4);
}
