// The file-sending functions: SEND_FILE_TO checks its inputs and hands the transfer to the
// worker (fblib/sendfile_worker.cpp), SEND_FILE_STATE reads its state, SEND_FILE_ABORT ends it.
#include "fblib/fb_sendfile.h"

#include <cstring>

#include "core/os/q7_driver_files.h"
#include "fblib/fb_args.h"
#include "fblib/sendfile_worker.h"
#include "platform/lan_ip.h"

namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '@';
}

// The STRING's characters into `out` (a text of at most `max` characters, every one passing
// `ok`); false when it is longer, holds another character, or is no STRING.
template <class Ok>
bool take_text(Q7Database* db, uint16_t index, int max, char* out, Ok ok) {
  const Q7String* s = fb::string(db, index);
  if (!s || s->length > max) return false;
  const char* text = Q7Str_Text(s);
  for (int k = 0; k < s->length; ++k)
    if (!ok(text[k])) return false;
  std::memcpy(out, text, s->length);
  out[s->length] = 0;
  return true;
}

bool take_name(Q7Database* db, uint16_t index, char* out) {
  return take_text(db, index, SENDFILE_NAME_MAX, out, name_char);
}

// A path begins with a backslash and does not end with one.
bool take_path(Q7Database* db, uint16_t index, char* out) {
  if (!take_text(db, index, SENDFILE_PATH_MAX, out, [](char c) { return name_char(c) || c == '\\'; }))
    return false;
  const size_t n = std::strlen(out);
  return n > 0 && out[0] == '\\' && out[n - 1] != '\\';
}

// SEND_FILE_TO's inputs (argument words 0..6) as a request; false when one is refused.
bool take_request(Q7Database* db, const uint16_t* args, SendFileRequest* r) {
  auto in = [&](int k) { return fb::word(args, k); };
  if (!take_text(db, in(0), int(sizeof r->address) - 1, r->address, [](char c) { return c != 0; }) ||
      !lan_is_valid_ip(r->address))
    return false;
  const int32_t port = fb::get_dint(db, in(1));
  const int32_t number = fb::get_dint(db, in(4));
  if (port < 1000 || port > 9999 || number < 0 || number > 65535) return false;
  r->port = uint16_t(port);
  r->file_number = uint16_t(number);
  // The source is read and sent away: it must be a file the application may use, and not
  // one a link puts there (a folder of the card linked to the driver's own, say).
  return take_name(db, in(2), r->user) && take_name(db, in(3), r->password) &&
         take_path(db, in(5), r->destination) && take_path(db, in(6), r->source) &&
         Q7Os_AppMayUseWithoutLink(r->source, Q7OS_REACH_FILE);
}

}  // namespace

namespace fbh {

// SEND_FILE_TO (ADDRESS, PORT, USER, PASSWORD, FILE_NO, DESTINATION, SOURCE, OK).
FB_HANDLER(send_file_to) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const uint16_t ok = fb::word(args, 7);
  fb::set_bool(db, ok, false);
  SendFileRequest r{};
  if (take_request(db, args, &r) && sendfile_request(r)) fb::set_bool(db, ok, true);
  return 0;
}

// SEND_FILE_STATE (result DINT).
FB_HANDLER(send_file_state) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  fb::set_dint(db, fb::word(args, 0), sendfile_state());
  return 0;
}

FB_HANDLER(send_file_abort) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  sendfile_request_abort();
  return 0;
}

}  // namespace fbh
