/*
 * Builds the local API's JSON error responses. A code table holds a German and an English message
 * per error code, LangOf picks the language from Accept-Language, WriteError assembles the body
 * with code, message and extra fields, and WriteJSON serialises it, answering with a fixed
 * internal error body when serialising throws.
 */
#include "inputs/localapi/errors.hpp"

#include <array>
#include <cctype>
#include <map>

#include "base/context.hpp"
#include "cloud/client.hpp"

namespace vantrel::localapi {
namespace {

using Texts = std::array<std::string_view, 2>;

// A function-local static, built once on first use; each pair holds the German text and then the
// English text, and Message indexes the pair directly with the Lang value.
const std::map<std::string_view, Texts>& Table() {
  static const std::map<std::string_view, Texts> table = {
      {"unauthorized", {"Lokaler Token fehlt oder ist ungültig.", "Local token missing or invalid."}},
      {"forbidden",
       {"Zugriff von dieser Adresse nicht erlaubt.", "Access from this address is not allowed."}},
      {"cross_site",
       {"Aufrufe von fremden Webseiten sind ohne Token nicht erlaubt.",
        "Calls from other websites are not allowed without a token."}},
      {"host_not_allowed",
       {"Unbekannter Host-Name. Das NAS per IP-Adresse oder Hostname aufrufen oder den Namen in "
        "den Einstellungen eintragen.",
        "Unknown host name. Call the NAS by IP address or host name, or add the name in the "
        "settings."}},
      {"not_found", {"Nicht gefunden.", "Not found."}},
      {"invalid_json", {"Die Anfrage ist kein gültiges JSON.", "The request is not valid JSON."}},
      {"unsupported_media_type",
       {"Content-Type muss application/json sein.", "Content-Type must be application/json."}},
      {"payload_too_large", {"Die Anfrage ist zu groß.", "The request is too large."}},
      {"invalid_receiver", {"Ungültige Empfängernummer.", "Invalid receiver number."}},
      {"receiver_missing", {"Die Empfängernummer fehlt.", "The receiver number is missing."}},
      {"ambiguous_receiver",
       {"Nummer mehrdeutig: bitte mit + und Ländervorwahl (+49\u2026), 00 (0049\u2026) oder 0 "
        "(0151\u2026) angeben.",
        "Ambiguous number: please use + and country code (+49\u2026), 00 (0049\u2026) or 0 "
        "(0151\u2026)."}},
      {"body_empty", {"Der Text darf nicht leer sein.", "The body must not be empty."}},
      {"body_invalid_utf8", {"Der Text ist kein gültiges UTF-8.", "The body is not valid UTF-8."}},
      {"body_too_long",
       {"Der Text ist zu lang (max. 10 SMS-Teile).", "The body is too long (max. 10 SMS parts)."}},
      {"not_configured",
       {"Die App ist noch nicht mit vantrel verbunden (API-Key fehlt).",
        "The app is not connected to vantrel yet (API key missing)."}},
      {"cloud_unreachable",
       {"vantrel ist nicht erreichbar und die Warteschlange ist aus.",
        "vantrel is unreachable and the queue is off."}},
      {"cloud_unauthorized",
       {"vantrel lehnt den API-Key der App ab.", "vantrel rejected the app's API key."}},
      {"cloud_error", {"vantrel hat einen Fehler gemeldet.", "vantrel reported an error."}},
      {"canceled", {"Die Anfrage wurde abgebrochen.", "The request was canceled."}},
      {"internal", {"Interner Fehler.", "Internal error."}},
  };
  return table;
}

// Removes only spaces and tabs, the white space allowed around Accept-Language elements.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Sent as it stands, with no serialisation, so this fallback body cannot fail in turn.
constexpr std::string_view kEncodeFailedBody =
    R"({"error":{"code":"internal","message":"internal"}})";

}  // namespace

// An unknown code gives nullopt, leaving the fallback to the caller.
std::optional<std::string_view> Message(std::string_view code, Lang lang) {
  const auto& table = Table();
  auto it = table.find(code);
  if (it == table.end()) {
    return std::nullopt;
  }
  return it->second[lang];
}

// Takes the first element in header order whose primary subtag is de or en; q-weights are dropped,
// not compared. "fr-FR, en-US;q=0.8, de;q=0.9" gives English, since "fr" fails and "en-US" comes
// next. No header, or no match, gives German.
Lang LangOf(const net::Request& r) {
  std::string header = r.Header("Accept-Language");
  std::string_view rest = header;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    element = Trim(element.substr(0, element.find(';')));
    std::string_view primary = element.substr(0, element.find('-'));
    if (EqualFold(primary, "de")) {
      return kGerman;
    }
    if (EqualFold(primary, "en")) {
      return kEnglish;
    }
    if (comma == std::string_view::npos) {
      return kGerman;
    }
    rest.remove_prefix(comma + 1);
  }
}

net::Response WriteJSON(int status, const Json& value) {
  std::string text;
  try {
    // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of throwing; other
    // exceptions give a 500 with the fixed body, whatever status was asked for.
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return net::Response::Json(500, std::string(kEncodeFailedBody));
  }
  return net::Response::Json(status, std::move(text));
}

net::Response WriteError(const net::Request& r, int status, std::string_view code,
                         std::string_view message) {
  // The same as the overload below, with no extra fields.
  return WriteError(r, status, code, message, Json::object());
}

net::Response WriteError(const net::Request& r, int status, std::string_view code,
                         std::string_view message, const Json& extra) {
  // The message comes from the caller first, then from the table for the code and the request's
  // language, and last is the code itself.
  std::string text;
  if (!message.empty()) {
    text = message;
  } else if (auto m = Message(code, LangOf(r))) {
    text = *m;
  } else {
    text = code;
  }
  Json body;
  body["error"]["code"] = code;
  body["error"]["message"] = std::move(text);
  // Extra fields are copied into the error object after code and message, so an extra key of that
  // name replaces them; an extra that is not an object is ignored.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) {
      body["error"][key] = value;
    }
  }
  return WriteJSON(status, body);
}

}  // namespace vantrel::localapi
