/*
 * Builds the text of responses as strings and leaves the sending to the caller. serializeResponse
 * is the ordinary way: it merges a handler's Response with the server's Framing, which decides
 * about the connection, the date and whether the body is sent. rawErrorResponse needs neither and
 * makes a complete closing answer from a status code. httpDate keeps a small cache per thread, the
 * only state held between calls.
 */
#include "qivpeer/bridge/response_wire.h"

#include <algorithm>
#include <ctime>

namespace qiv::bridge {

// A code not listed gives an empty text; appendStatusLine then writes "status code" in its place,
// while rawErrorResponse adds no substitute.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {

std::string formatHttpDate(std::time_t tt) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // gmtime_r fills the caller's struct instead of a shared one, so threads can format at the same
  // time. tm_year counts from 1900, so 94 is printed as 1994.
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point t) {
  // Every response carries the date, which changes once a second:
  // formatting it (gmtime_r and snprintf) costs more than the rest of a
  // small response's head, so each thread keeps the last second's text.
  thread_local bool filled = false;
  thread_local std::time_t lastSecond = 0;
  thread_local std::string lastText;
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // The filled flag tells an unused cache from one holding second 0; without it, a first call for
  // time 0 would return an empty text.
  if (!filled || tt != lastSecond) {
    lastText = formatHttpDate(tt);
    lastSecond = tt;
    filled = true;
  }
  return lastText;
}

namespace {

void appendStatusLine(std::string& out, bool http11, int status) {
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  auto text = statusText(status);
  out += text.empty() ? std::string_view("status code") : text;
  out += "\r\n";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}


}  // namespace

std::string serializeResponse(const Response& res, const Framing& f) {
  std::string out;
  out.reserve(256 + (f.omitBody ? 0 : res.body.size()));
  appendStatusLine(out, f.http11, res.status);

  // The handler's fields sorted by name, as Go writes them; the framing
  // fields are the server's alone.
  std::vector<const std::pair<std::string, std::string>*> fields;
  for (const auto& field : res.headers.fields()) {
    if (equalsIgnoreCase(field.first, "Content-Length") || equalsIgnoreCase(field.first, "Transfer-Encoding") ||
        equalsIgnoreCase(field.first, "Date"))
      continue;
    // A handler's Connection field survives only when the connection does close and the field says
    // so; any other value could contradict what the server does.
    if (equalsIgnoreCase(field.first, "Connection") && !(f.close && hasToken(field.second, "close"))) continue;
    fields.push_back(&field);
  }
  // The stable sort keeps repeated fields of one name in their original order. Names compare by
  // bytes, so "X-B" comes before "a".
  std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* field : fields) appendField(out, field->first, field->second);

  // HTTP/1.0 closes by default and HTTP/1.1 stays open, so a field is needed only for the
  // opposite. "close" is not written again when the handler's own was kept above.
  if (f.keepAlive10 && !f.close) {
    appendField(out, "Connection", "keep-alive");
  } else if (f.close && f.http11 && !hasToken(res.headers.get("Connection"), "close")) {
    appendField(out, "Connection", "close");
  }
  if (!f.date.empty()) appendField(out, "Date", f.date);
  // The length is that of the whole body even with omitBody: the answer to a HEAD for 120 bytes
  // still says 120.
  appendField(out, "Content-Length", std::to_string(res.body.size()));
  out += "\r\n";
  if (!f.omitBody) out += res.body;
  return out;
}

std::string rawErrorResponse(int status, std::string_view detail, std::string_view body) {
  std::string phrase = std::to_string(status) + " " + std::string(statusText(status));
  if (!detail.empty()) phrase += ": " + std::string(detail);
  // No Content-Length is sent, so the end of the connection marks the end of the body.
  std::string out = "HTTP/1.1 " + phrase + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body.empty() ? std::string_view(phrase) : body;
  return out;
}

}  // namespace qiv::bridge
