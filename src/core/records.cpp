/*
 * Builds each record's JSON by hand in a fixed key order, with strings going through
 * append_json_string so that quotes and control characters cannot break the text. Values that are
 * absent are written as null, not left out. send_progress serialises an update and hands it to the
 * channel.
 */
#include "core/records.hpp"

#include "core/json_text.hpp"

namespace vesk {

namespace {
void append_optional(std::string& out, const std::optional<std::uint64_t>& v) {
  out += v ? std::to_string(*v) : "null";
}
}  // namespace

std::string to_json(const LocalizedText& text) {
  std::string out = "{\"en\":";
  append_json_string(out, text.en);
  out += ",\"ru\":";
  append_json_string(out, text.ru);
  out += '}';
  return out;
}

std::string to_json(const LauncherState& s) {
  std::string out = "{\"launcher\":";
  append_json_string(out, s.launcher);
  out += ",\"path\":";
  append_json_string(out, s.path);
  out += ",\"local\":";
  out += s.local ? "true" : "false";
  out += ",\"installed\":";
  append_optional(out, s.installed);
  out += ",\"available\":";
  append_optional(out, s.available);
  out += ",\"size\":" + std::to_string(s.size);
  out += ",\"unpacked\":" + std::to_string(s.unpacked);
  out += ",\"error\":";
  out += s.error ? to_json(*s.error) : "null";
  out += '}';
  return out;
}

std::string to_json(const ProgressUpdate& u) {
  std::string out = "{\"phase\":";
  append_json_string(out, u.phase);
  out += ",\"done\":" + std::to_string(u.done) + ",\"total\":" + std::to_string(u.total) +
         ",\"downloaded\":" + std::to_string(u.downloaded) + '}';
  return out;
}

void send_progress(ProgressChannel* channel, const ProgressUpdate& update) noexcept {
  if (!channel) return;
  // Building the text can throw as well as delivering it, so both stay inside the try; an
  // exception leaving a noexcept function would end the process.
  try {
    channel->deliver(to_json(update));
  } catch (...) {
    // Progress is best effort.
  }
}

}  // namespace vesk
