/*
 * Decides from a model's bytes alone whether its metadata and its graph's input and output have
 * the form the extractor expects. check_speaker_model walks the top-level protobuf message,
 * collects the metadata and keeps a view of the graph, validates the metadata, and then walks the
 * graph. Nested messages are parsed by opening another Reader on a field's bytes. Each such loop
 * is followed by a failed() test, because next() returns false both at the end and on malformed
 * data. The first rule broken ends the check with an English reason.
 */
#include "voices/model_check.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace dazo {
namespace {

// The protobuf wire format, only as far as ModelProto needs it.
enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// Only the member that matches `type` is filled: `varint` for Varint, `bytes` for Bytes, neither
// for the fixed-width types. Callers reuse one Field, so the other member may still hold an
// earlier field's value; test `type` before reading either.
struct Field {
  std::uint64_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t varint = 0;
  std::string_view bytes;
};

// A forward-only cursor over one message that copies nothing, so the data must outlive the reader
// and the fields it yields. pos_ never passes data_.size(), which keeps every `data_.size() -
// pos_` from wrapping. A failure is final: next() returns false from then on.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // False at the end, or on malformed data (then failed() is true).
  bool next(Field& f) {
    if (pos_ >= data_.size() || failed_) return false;
    std::uint64_t key = 0;
    if (!varint(key)) return fail();
    // The low three bits are the wire type and the rest the field number: key 58 gives number 7
    // and type 2, which is the graph.
    f.number = key >> 3;
    if (f.number == 0) return fail();
    switch (key & 7) {
      case 0:
        f.type = WireType::Varint;
        return varint(f.varint) || fail();
      case 1:
        f.type = WireType::Fixed64;
        return skip(8) || fail();
      case 2: {
        f.type = WireType::Bytes;
        std::uint64_t size = 0;
        // varint() runs first and moves pos_, so the size is compared with what is left after it.
        // Comparing with the remainder also avoids the sum `pos_ + size`, which could wrap for a
        // huge size.
        if (!varint(size) || size > data_.size() - pos_) return fail();
        f.bytes = data_.substr(pos_, static_cast<std::size_t>(size));
        pos_ += static_cast<std::size_t>(size);
        return true;
      }
      case 5:
        f.type = WireType::Fixed32;
        return skip(4) || fail();
      default:  // groups are not used by ONNX
        return fail();
    }
  }

  bool failed() const { return failed_; }

 private:
  // Seven bits per byte, lowest group first, with the high bit set while more follow: bytes AC 02
  // give 44 + (2 << 7) = 300. False when the data ends early or when a tenth byte still asks for
  // more.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return false;
      auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// ONNX field numbers (onnx.proto).
constexpr std::uint64_t kModelGraph = 7, kModelMetadata = 14;
constexpr std::uint64_t kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12;
constexpr std::uint64_t kTensorName = 8;
// Field numbers count within one message only: 1 is the name in a value info but the tensor in a
// type. Use each constant only with a Reader opened on its own message.
constexpr std::uint64_t kValueName = 1, kValueType = 2;
constexpr std::uint64_t kTypeTensor = 1, kTensorElemType = 1, kTensorShape = 2;
constexpr std::uint64_t kShapeDim = 1, kDimValue = 1;
constexpr std::uint64_t kEntryKey = 1, kEntryValue = 2;
// An element type, compared with the value of kTensorElemType, not a field number.
constexpr std::uint64_t kFloat = 1;

// One graph input or output: its element type and its dimensions, each a
// fixed size or none for a symbolic or unset one.
struct Signature {
  std::string name;
  std::uint64_t elem_type = 0;
  bool has_shape = false;
  std::vector<std::optional<std::int64_t>> dims;
};

// Descends from value info through type, tensor and shape to the single dimensions, skipping
// fields it does not need. Parts that are absent keep their defaults (element type 0, no shape),
// which the caller's tests then refuse.
Result<Signature, std::string> read_value_info(std::string_view bytes) {
  Signature sig;
  Reader value(bytes);
  Field f;
  while (value.next(f)) {
    if (f.number == kValueName && f.type == WireType::Bytes) sig.name = f.bytes;
    if (f.number != kValueType || f.type != WireType::Bytes) continue;
    Reader type(f.bytes);
    Field t;
    while (type.next(t)) {
      if (t.number != kTypeTensor || t.type != WireType::Bytes) continue;
      Reader tensor(t.bytes);
      Field e;
      while (tensor.next(e)) {
        if (e.number == kTensorElemType && e.type == WireType::Varint) sig.elem_type = e.varint;
        if (e.number != kTensorShape || e.type != WireType::Bytes) continue;
        sig.has_shape = true;
        // A repeated shape replaces the earlier one; without this, shapes of one and two
        // dimensions would add up to three.
        sig.dims.clear();
        Reader shape(e.bytes);
        Field d;
        while (shape.next(d)) {
          if (d.number != kShapeDim || d.type != WireType::Bytes) continue;
          std::optional<std::int64_t> size;
          Reader dim(d.bytes);
          Field v;
          while (dim.next(v)) {
            if (v.number == kDimValue && v.type == WireType::Varint) {
              // A value beyond the signed range turns negative here and so equals none of the
              // sizes expected later.
              size = static_cast<std::int64_t>(v.varint);
            }
          }
          if (dim.failed()) return err(std::string("malformed dimension"));
          // Pushed even when unset, so that rank and positions hold: [1, T, 80] becomes {1, none,
          // 80}.
          sig.dims.push_back(size);
        }
        if (shape.failed()) return err(std::string("malformed shape"));
      }
      if (tensor.failed()) return err(std::string("malformed tensor type"));
    }
    if (type.failed()) return err(std::string("malformed type"));
  }
  if (value.failed()) return err(std::string("malformed value info"));
  return sig;
}

// The whole text must be the number: "256" passes, while "256 ", "+256", "256.0" and an empty text
// do not. A number too large for 64 bits fails through `ec`; `max` itself is allowed.
Result<std::int64_t, std::string> positive_integer(std::string_view key, std::string_view text,
                                                   std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > max) {
    return err("metadata `" + std::string(key) + "` is not a usable number: " + std::string(text));
  }
  return v;
}

// A size the model fixes to 1, or leaves open.
bool one_or_open(const std::optional<std::int64_t>& d) { return !d || *d == 1; }

}  // namespace

Result<ModelInfo, std::string> check_speaker_model(std::string_view bytes) {
  std::map<std::string, std::string, std::less<>> metadata;
  std::optional<std::string_view> graph;
  Reader model(bytes);
  Field f;
  while (model.next(f)) {
    if (f.type != WireType::Bytes) continue;
    if (f.number == kModelGraph) graph = f.bytes;
    if (f.number != kModelMetadata) continue;
    std::string key, value;
    Reader e(f.bytes);
    Field kv;
    while (e.next(kv)) {
      if (kv.type != WireType::Bytes) continue;
      if (kv.number == kEntryKey) key = kv.bytes;
      if (kv.number == kEntryValue) value = kv.bytes;
    }
    if (e.failed()) return err(std::string("malformed metadata"));
    // Which of two equal keys the library would take is not known.
    if (!metadata.emplace(key, std::move(value)).second) {
      return err("metadata `" + key + "` is repeated");
    }
  }
  if (model.failed()) return err(std::string("not an ONNX model: malformed protobuf"));
  if (!graph) return err(std::string("not an ONNX model: no graph"));

  // Nothing means the key is absent, which differs from a key with an empty value. The view points
  // into `metadata`, which must not change while it is used.
  auto meta = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  // Once this loop has passed, `*meta(...)` can be dereferenced for these five keys. For
  // `language` only its presence counts.
  for (std::string_view key :
       {"framework", "sample_rate", "output_dim", "normalize_samples", "language"}) {
    if (!meta(key)) return err("metadata `" + std::string(key) + "` is missing");
  }
  ModelInfo info;
  info.framework = *meta("framework");
  if (info.framework != "wespeaker" && info.framework != "3d-speaker") {
    return err("unsupported framework `" + info.framework + "`");
  }
  auto rate = positive_integer("sample_rate", *meta("sample_rate"), 1000000);
  if (!rate) return err(std::move(rate).error());
  // Audio reaches the extractor at 16 kHz only; another rate would make the
  // library resample every utterance on a path nothing here exercises.
  if (*rate != 16000) return err("sample_rate must be 16000");
  info.sample_rate = *rate;
  auto dim = positive_integer("output_dim", *meta("output_dim"), kMaxEmbeddingDim);
  if (!dim) return err(std::move(dim).error());
  info.output_dim = *dim;
  auto normalize = *meta("normalize_samples");
  if (normalize != "0" && normalize != "1") return err(std::string("normalize_samples not 0 or 1"));
  // Optional: a missing key and an empty value both pass.
  if (auto type = meta("feature_normalize_type")) {
    if (!type->empty() && *type != "global-mean") {
      return err(std::string("unsupported feature_normalize_type"));
    }
  }

  // Inputs are filtered against these names only after the whole graph is read, because an
  // initializer may come after the input it belongs to.
  std::set<std::string, std::less<>> initializers;
  std::vector<Signature> inputs, outputs;
  Reader g(*graph);
  while (g.next(f)) {
    if (f.type != WireType::Bytes) continue;
    if (f.number == kGraphInitializer) {
      Reader t(f.bytes);
      Field n;
      while (t.next(n)) {
        if (n.number == kTensorName && n.type == WireType::Bytes) initializers.emplace(n.bytes);
      }
      if (t.failed()) return err(std::string("malformed initializer"));
    } else if (f.number == kGraphInput || f.number == kGraphOutput) {
      auto sig = read_value_info(f.bytes);
      if (!sig) return err(std::move(sig).error());
      (f.number == kGraphInput ? inputs : outputs).push_back(std::move(sig).value());
    }
  }
  if (g.failed()) return err(std::string("malformed graph"));

  // Older models list their weights among the inputs; only the others are fed.
  std::vector<const Signature*> fed;
  // With inputs "x" and "w" and an initializer "w", only "x" is fed. The pointers stay valid
  // because `inputs` no longer grows.
  for (const auto& in : inputs) {
    if (initializers.find(in.name) == initializers.end()) fed.push_back(&in);
  }
  if (fed.size() != 1) return err(std::string("the model must take exactly one input"));
  const Signature& in = *fed[0];
  // The rank is tested before the dimensions are indexed. The middle one must be open, since
  // utterances differ in length; a fixed 200 is refused. An unset last dimension is refused too,
  // as an empty optional never equals kFeatureDim.
  if (in.elem_type != kFloat || !in.has_shape || in.dims.size() != 3 || !one_or_open(in.dims[0]) ||
      in.dims[1] || in.dims[2] != kFeatureDim) {
    return err(std::string("the input must be a float tensor [1, T, 80]"));
  }
  if (outputs.empty()) return err(std::string("the model has no output"));
  // Further outputs are not examined.
  const Signature& out = outputs[0];
  // Ties the metadata to the graph: with output_dim 256, [1, 256] and an open first dimension
  // pass, but [1, 192] or an open second one does not.
  if (out.elem_type != kFloat || !out.has_shape || out.dims.size() != 2 ||
      !one_or_open(out.dims[0]) || out.dims[1] != info.output_dim) {
    return err("the first output must be a float tensor [1, " + std::to_string(info.output_dim) +
               "]");
  }
  return info;
}

}  // namespace dazo
