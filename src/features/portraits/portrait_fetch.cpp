/*
 * Gets a portrait over HTTP from two sources, turning to the second when the first yields no
 * image. The first takes two requests: a query whose JSON answer is read for a look string, then a
 * render request whose URL carries that string in hex. Image requests go through fetch_image,
 * whose handlers judge the head before the body and cap the bytes as they arrive. Of the 404
 * answers, only the second source's reaches download_portrait's caller as NoImage.
 */
#include "features/portraits/portrait_fetch.hpp"

#include <chrono>

#include "features/portraits/portrait_client.hpp"
#include "manifest/endpoints.hpp"
#include "platform/base/text.hpp"
#include "platform/json/json.hpp"

namespace velk_ithra_lib::portraits {
namespace {

namespace http = platform::http;
using Json = platform::json::Value;

std::string status_text(long status) {
  auto phrase = http::standard_reason_phrase(status);
  return "HTTP " + std::to_string(status) + " " + std::string(phrase.value_or("<unknown status code>"));
}

std::string too_large_text() {
  return "portrait larger than " + std::to_string(kMaxPortraitBytes) + " bytes";
}

// A header value is usable as text only when every byte is visible ASCII, a blank or a tab.
std::optional<std::string> header_text(const http::ResponseHead& head, std::string_view name) {
  auto value = head.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return value;
}

// Parameters and outer blanks are cut and case is ignored: " Image/PNG ; q=1" becomes "image/png"
// and passes.
bool is_image_type(std::string_view content_type) {
  auto media = content_type.substr(0, content_type.find(';'));
  auto first = media.find_first_not_of(" \t");
  // Nothing but blanks is left; substr would throw on npos.
  if (first == std::string_view::npos) return false;
  media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
  return platform::base::ascii_lower(media).starts_with("image/");
}

// Some("…") with quotes, backslashes and tabs escaped, or None.
std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\")";
}

// Reads the look query's answer event by event, so that a repeated "look" is seen (a JSON value keeps
// only one of them) and nothing but the look is ever built.
class NpcReader : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> look;

  bool null() override { return value(Kind::null, nullptr); }
  bool boolean(bool) override { return value(Kind::other, nullptr); }
  bool number_integer(number_integer_t) override { return value(Kind::other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::other, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other, nullptr); }
  bool string(string_t& text) override { return value(Kind::text, &text); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Top::object); }
  bool start_array(std::size_t) override { return open(Top::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1 && top_ == Top::object && name == "look") {
      if (seen_look_) return false;
      seen_look_ = true;
      look_next_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { null, text, other };
  enum class Top { none, object, array };

  // Sees each scalar, and through open() each nested container, as one value of its parent. Only
  // depth 1 matters: there the look is the value after the "look" key, or the single element of a
  // top-level array. A null look is let through but leaves `look` empty, which parse_npc refuses
  // later; a look of another type stops the parse.
  bool value(Kind kind, std::string* text) {
    if (depth_ == 0) return false;  // a lone scalar is no Npc
    if (depth_ != 1) return true;
    bool gives_look = false;
    if (top_ == Top::object) {
      gives_look = look_next_;
      // Cleared by the value that follows the key, so the next member is not taken for the look.
      look_next_ = false;
    } else {
      if (++elements_ > 1) return false;
      gives_look = true;
    }
    if (!gives_look) return true;
    if (kind == Kind::other) return false;
    if (kind == Kind::text) look = std::move(*text);
    return true;
  }
  bool open(Top top) {
    if (depth_ == 0) {
      top_ = top;
    } else if (!value(Kind::other, nullptr)) {
      // A container in the look's place counts as Kind::other and is refused, so [{"look":"{1}"}]
      // fails while ["{1}"] gives {1}.
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    // An array must have held exactly one element; value() stops at a second, and this catches the
    // empty array.
    return !(depth_ == 0 && top_ == Top::array && elements_ != 1);
  }

  int depth_ = 0;
  Top top_ = Top::none;
  bool seen_look_ = false;
  bool look_next_ = false;
  int elements_ = 0;
};

}  // namespace

std::optional<std::string> parse_npc(std::string_view body) {
  NpcReader reader;
  bool ok = false;
  try {
    // The last argument makes the parse strict: text after the JSON value makes it fail.
    ok = Json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || !reader.look) return std::nullopt;
  const std::string& look = *reader.look;
  if (look.empty() || look.front() != '{' || look.back() != '}') return std::nullopt;
  return look;
}

std::string render_url(std::string_view look) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string url(manifest::kCharacterRenderRoot);
  url += "/ithra/renderer/look/";
  // Two lowercase hex digits per byte, high half first: the look {1} becomes 7b317d. The unsigned
  // type keeps bytes above 0x7f from giving a negative index.
  for (unsigned char c : look) {
    url += kHex[c >> 4];
    url += kHex[c & 15];
  }
  url += "/full/1/256_256-0.png";
  return url;
}

FetchOutcome fetch_image(const http::Request& request) {
  std::optional<FetchOutcome> decided;  // set when the answer is settled before the body ends
  std::string body;
  http::Handlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    // Kept apart from other bad statuses, because a NoImage that reaches the portrait task is
    // remembered on disk and a Failure is not.
    if (head.status == 404) {
      decided = NoImage{};
      return false;
    }
    if (head.status < 200 || head.status > 299) {
      decided = Failure{status_text(head.status)};
      return false;
    }
    auto type = header_text(head, "content-type");
    if (!type || !is_image_type(*type)) {
      decided = Failure{"not an image: " + debug_form(type)};
      return false;
    }
    auto length = head.content_length();
    if (length && *length > kMaxPortraitBytes) {
      decided = Failure{too_large_text()};
      return false;
    }
    // The announced length has passed the limit by now, so this reserves at most
    // kMaxPortraitBytes.
    if (length) body.reserve(*length);
    return true;
  };
  handlers.on_body = [&](std::string_view piece) {
    // Needed even after the head's check, since the length may not be announced. The body never
    // exceeds the limit, so the subtraction cannot wrap: with 2,097,000 bytes held, a piece of 152
    // fits and one of 153 is refused.
    if (piece.size() > kMaxPortraitBytes - body.size()) {
      decided = Failure{too_large_text()};
      return false;
    }
    body.append(piece);
    return true;
  };
  auto head = portrait_client().get(request, handlers);
  // Looked at before `head`, so the handlers' verdict wins over whatever get() reports for a
  // transfer they stopped.
  if (decided) return std::move(*decided);
  if (!head) return Failure{std::move(head.error())};
  return Image{std::move(body)};
}

FetchOutcome fetch_by_look(std::string_view id) {
  auto answer = portrait_client().get(
      {.url = std::string(manifest::kIthraDbRoot) + "/npcs/" + std::string(id) + "?$select[]=look"});
  if (!answer) return Failure{std::move(answer.error())};
  if (answer->head.status >= 400 && answer->head.status <= 599)
    return Failure{status_text(answer->head.status)};
  auto look = parse_npc(answer->body);
  if (!look) return Failure{"no look"};
  using namespace std::chrono_literals;
  // The render gets 5 s instead of the client's 20 s, so a slow renderer gives way to the second
  // source sooner.
  return fetch_image({.url = render_url(*look), .total_timeout = 5s});
}

FetchOutcome download_portrait(std::string_view id) {
  auto primary = fetch_by_look(id);
  // NoImage is passed over just like Failure here, so a 404 from the renderer still leads to the
  // second source. With all three requests made, their time limits add up to 20 + 5 + 20 = 45 s.
  if (std::holds_alternative<Image>(primary)) return primary;
  return fetch_image(
      {.url = std::string(manifest::kRenderCacheRoot) + "/cached_renderer/npc/" + std::string(id) + ".png"});
}

}  // namespace velk_ithra_lib::portraits
