/*
 * Maps a file name to a Content-Type by looking up its lower-cased extension in a fixed table,
 * with application/octet-stream for whatever the table lacks.
 */
#include "shell/mime.hpp"

#include <algorithm>
#include <map>

namespace vellumly::shell {

std::string mime_for(std::string_view file_name) {
  // Built once, on the first call. Keys must be lower case and start with the dot, or the lookup
  // below can't match them.
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".avif", "image/avif"}, {".bmp", "image/bmp"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"}, {".wasm", "application/wasm"}, {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".ogg", "audio/ogg"}, {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"}, {".webm", "video/webm"},
  };
  // The last dot counts: "app.min.JS" gives ".JS", then ".js". In "/v1.2/readme" it gives
  // ".2/readme", which falls through to the default.
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(file_name.substr(dot));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace vellumly::shell
