/*
 * Reads manifest text into a Signed record in one streaming pass, with no document tree in
 * between. read_signed_json turns away input the lexer would quietly tolerate, then lets
 * nlohmann's parser drive the Reader callbacks. Reader keeps a stack with a frame for each open
 * record; next_slot looks at the top frame and the field tables to decide what the next value must
 * be, and the value is then stored, opened as a new frame, skipped or refused. The first refusal
 * sets the error text and ends the parse, so a partly filled result is not handed out.
 */
#include "download/strict_json.hpp"

#include <array>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace vesk {

namespace {

using json = nlohmann::json;

// What a position in the document must hold.
enum class Slot { signed_record, release, chunk, chunk_list, text, number, skipped };
// The records that own members; chunk_list and skipped own none.
enum class Shape { signed_record, release, chunk, chunk_list, skipped };
// What the parser delivered, set against the Slot that was expected. Kinds that no field accepts
// still have their own value so that type_error can name them.
enum class Event { null, boolean, negative, not_integer, number, text, binary, object, array };

// One row of a record's table. Its index is both the value's position in the array form and its
// bit in Frame::seen, so reordering rows changes which array documents are accepted.
struct Field {
  std::string_view name;
  Slot slot;
};

// Declaration order: the array forms list their values in this order.
constexpr std::array<Field, 2> signed_fields{{
    {"release", Slot::release},
    {"signature", Slot::text},
}};
// A text or number field added here also needs its own branch in store_text or store_number,
// because their last branches take any remaining name as hash or unpacked.
constexpr std::array<Field, 7> release_fields{{
    {"platform", Slot::text},
    {"version", Slot::number},
    {"archive", Slot::text},
    {"size", Slot::number},
    {"unpacked", Slot::number},
    {"hash", Slot::text},
    {"chunks", Slot::chunk_list},
}};
constexpr std::array<Field, 2> chunk_fields{{
    {"size", Slot::number},
    {"hash", Slot::text},
}};

std::span<const Field> fields_of(Shape shape) {
  switch (shape) {
    case Shape::signed_record: return signed_fields;
    case Shape::release: return release_fields;
    case Shape::chunk: return chunk_fields;
    default: return {};
  }
}

std::string_view record_name(Shape shape) {
  switch (shape) {
    case Shape::signed_record: return "manifest";
    case Shape::release: return "release";
    case Shape::chunk: return "chunk";
    default: return "value";
  }
}

std::string_view expected_text(Slot slot) {
  switch (slot) {
    case Slot::text: return "a string";
    case Slot::number: return "an unsigned integer";
    case Slot::chunk_list: return "an array";
    default: return "an object or an array";
  }
}

// An open record, or the whole of an unknown member's value however deeply it nests. The seen mask
// limits a table to as many fields as unsigned has bits.
struct Frame {
  Shape shape;
  bool array = false;
  std::size_t next = 0;   // array form: position of the next value
  unsigned seen = 0;      // object form: bit per member already read
  int member = -1;        // object form: field of the current member, -1 for an unknown one
  std::size_t depth = 0;  // skipped: nesting inside the unknown member's value
};

// SAX handler for nlohmann::json. Every callback returning false stops the parse.
class Reader {
 public:
  bool null() { return scalar(Event::null); }
  bool boolean(bool) { return scalar(Event::boolean); }
  // The lexer reports a signed integer only for text that starts with a minus sign ("-0"
  // included).
  bool number_integer(json::number_integer_t) { return scalar(Event::negative); }
  bool number_unsigned(json::number_unsigned_t value) {
    // The value is parked here because scalar passes on just the kind of event; store_number picks
    // it up within the same callback.
    number_ = value;
    return scalar(Event::number);
  }
  // A fraction, an exponent, or an integer beyond 2^64-1 all arrive here.
  bool number_float(json::number_float_t, const std::string& raw) {
    // Kept as written in the source, so that the error quotes 1.5 or 1e3 exactly and not a rounded
    // double.
    raw_ = raw;
    return scalar(Event::not_integer);
  }
  bool string(std::string& value) {
    // Points at the parser's own string, which is good for this callback alone; store_text moves
    // it out before the callback returns.
    text_ = &value;
    return scalar(Event::text);
  }
  bool binary(json::binary_t&) { return scalar(Event::binary); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Selects the field for the value that follows. Names must match exactly, and an unknown one
  // leaves member at -1, which makes next_slot answer skipped. A second "hash" in a chunk finds
  // bit 1 already set and is refused, while repeated unknown names pass unnoticed.
  bool key(std::string& name) {
    if (skipping()) return true;
    Frame& top = stack_.back();
    top.member = -1;
    auto fields = fields_of(top.shape);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      if (top.seen & (1u << i))
        return refuse("duplicate member \"" + name + "\" in " +
                      std::string(record_name(top.shape)));
      top.seen |= 1u << i;
      top.member = static_cast<int>(i);
      break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    // The message quotes the bytes last read, which need not be UTF-8.
    return refuse(lossy_utf8(error.what()));
  }

  // True once the outermost record has closed with all its fields present.
  bool complete() const { return done_; }
  Signed& result() { return result_; }
  const std::string& error() const { return error_; }

 private:
  bool skipping() const { return !stack_.empty() && stack_.back().shape == Shape::skipped; }

  // Keeps the first message: when next_slot has already explained a failure, the general
  // "unexpected value" from its caller does not replace it. Returns false so that a callback can
  // stop the parse by returning the call itself.
  bool refuse(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Decides what the value now starting must be, stepping array positions on.
  std::optional<Slot> next_slot() {
    if (stack_.empty()) {
      if (done_) return std::nullopt;  // the parser never sends a second value
      target_ = {Shape::signed_record, "manifest"};
      return Slot::signed_record;
    }
    Frame& top = stack_.back();
    if (top.shape == Shape::chunk_list) {
      // The chunk is appended before its content is read, since the store functions write to
      // chunks.back(). If the value then turns out to have the wrong type, the whole parse fails
      // and the empty entry goes with it.
      result_.release.chunks.emplace_back();
      target_ = {Shape::chunk_list, "chunk"};
      return Slot::chunk;
    }
    auto fields = fields_of(top.shape);
    std::size_t index;
    if (top.array) {
      // Refuses a surplus value before the table is indexed: the eighth value of a release array
      // finds next at 7 with 7 fields.
      if (top.next >= fields.size()) {
        refuse(std::string(record_name(top.shape)) + " array holds more than " +
               std::to_string(fields.size()) + " values");
        return std::nullopt;
      }
      index = top.next++;
    } else {
      if (top.member < 0) return Slot::skipped;
      index = static_cast<std::size_t>(top.member);
    }
    target_ = {top.shape, fields[index].name};
    return fields[index].slot;
  }

  // Words the mismatch for the position next_slot chose last. A size of 1.5 is reported as an
  // invalid number with its source text, a size of -3 as "a negative number, expected an unsigned
  // integer".
  bool type_error(Slot slot, Event event) {
    const std::string name(target_.name);
    if (event == Event::not_integer && slot == Slot::number)
      return refuse("invalid number " + raw_ + " for \"" + name +
                    "\": expected an unsigned 64-bit integer");
    std::string got;
    switch (event) {
      case Event::null: got = "null"; break;
      case Event::boolean: got = "a boolean"; break;
      case Event::negative: got = "a negative number"; break;
      case Event::not_integer: got = "a number"; break;
      case Event::number: got = "an unsigned integer"; break;
      case Event::text: got = "a string"; break;
      case Event::binary: got = "binary data"; break;
      case Event::object: got = "an object"; break;
      case Event::array: got = "an array"; break;
    }
    return refuse("invalid type for \"" + name + "\": " + got +
                  ", expected " + std::string(expected_text(slot)));
  }

  // Takes every value that is not an object or array. The skipping test must come before
  // next_slot, which has no fields for a skipped frame and would refuse its content. A null for a
  // known field is a type error, not an absent value.
  bool scalar(Event event) {
    if (skipping()) return true;
    auto slot = next_slot();
    if (!slot) return refuse("unexpected value");
    if (*slot == Slot::skipped) return true;
    if (*slot == Slot::text && event == Event::text) return store_text();
    if (*slot == Slot::number && event == Event::number) return store_number();
    return type_error(*slot, event);
  }

  bool open(bool array) {
    if (skipping()) {
      ++stack_.back().depth;
      return true;
    }
    auto slot = next_slot();
    if (!slot) return refuse("unexpected value");
    switch (*slot) {
      // Depth starts at 1 for the bracket just opened. For an unknown member holding [[1]] it goes
      // 1, 2, 1, 0, and the frame is popped at 0, so nesting inside it adds no further frames.
      case Slot::skipped: stack_.push_back({Shape::skipped, array, 0, 0, -1, 1}); return true;
      case Slot::signed_record: stack_.push_back({Shape::signed_record, array}); return true;
      case Slot::release: stack_.push_back({Shape::release, array}); return true;
      case Slot::chunk: stack_.push_back({Shape::chunk, array}); return true;
      case Slot::chunk_list:
        if (!array) break;
        stack_.push_back({Shape::chunk_list, true});
        return true;
      default: break;
    }
    return type_error(*slot, array ? Event::array : Event::object);
  }

  // Serves both bracket kinds, as the parser has already matched them. A record leaves the stack
  // only when complete: the array form must have used each position, the object form must have
  // each bit set. A chunk list may have any length, zero included.
  bool close() {
    Frame& top = stack_.back();
    if (top.shape == Shape::skipped) {
      if (--top.depth == 0) stack_.pop_back();
      return true;
    }
    auto fields = fields_of(top.shape);
    if (top.array && top.shape != Shape::chunk_list && top.next != fields.size())
      return refuse(std::string(record_name(top.shape)) + " array holds " +
                    std::to_string(top.next) + " of its " + std::to_string(fields.size()) +
                    " values");
    if (!top.array) {
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (!(top.seen & (1u << i)))
          return refuse("missing member \"" + std::string(fields[i].name) + "\" in " +
                        std::string(record_name(top.shape)));
    }
    stack_.pop_back();
    // An empty stack means the top-level record has just closed, the one way to set done_.
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool store_text() {
    std::string& value = *text_;
    // The lexer validates strings already; a stored value is never anything but UTF-8.
    if (!is_valid_utf8(value))
      return refuse("invalid UTF-8 in \"" + std::string(target_.name) + "\"");
    Release& r = result_.release;
    switch (target_.shape) {
      case Shape::signed_record: result_.signature = std::move(value); break;
      case Shape::release:
        // The final branch stands for hash, the one text field of release_fields not named above
        // it.
        if (target_.name == "platform") r.platform = std::move(value);
        else if (target_.name == "archive") r.archive = std::move(value);
        else r.hash = std::move(value);
        break;
      case Shape::chunk: r.chunks.back().hash = std::move(value); break;
      default: return refuse("unexpected string");
    }
    return true;
  }

  bool store_number() {
    Release& r = result_.release;
    switch (target_.shape) {
      case Shape::release:
        if (target_.name == "version") r.version = number_;
        else if (target_.name == "size") r.size = number_;
        else r.unpacked = number_;
        break;
      case Shape::chunk: r.chunks.back().size = number_; break;
      default: return refuse("unexpected number");
    }
    return true;
  }

  // The place of the current value, set by next_slot and read by the store functions and
  // type_error. It is needed because an array frame has by then moved on to its next position. The
  // name views string literals, so it outlives the frame.
  struct Target {
    Shape shape = Shape::signed_record;
    std::string_view name;  // the field's name in the record's table
  };

  std::vector<Frame> stack_;
  Target target_;
  Signed result_;
  std::uint64_t number_ = 0;
  std::string raw_;
  std::string* text_ = nullptr;
  std::string error_;
  bool done_ = false;
};

}  // namespace

// Checks shape and types alone; the signature and the meaning of the values are not examined here.
Result<Signed> read_signed_json(std::string_view text) {
  // nlohmann's lexer would skip these silently: a leading byte-order mark, and everything after
  // a NUL byte.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(LauncherError::bare("byte-order mark before the JSON value"));
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(LauncherError::bare("NUL byte at offset " + std::to_string(nul)));

  Reader reader;
  try {
    bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !reader.complete())
      return fail(LauncherError::bare(reader.error().empty() ? "malformed JSON" : reader.error()));
  } catch (const std::exception& e) {
    // Exceptions thrown during the parse, a failed allocation among them, become an ordinary
    // failure for the caller.
    return fail(LauncherError::bare(lossy_utf8(e.what())));
  }
  return std::move(reader.result());
}

}  // namespace vesk
