// The request body, the reading of server-sent events, and the accumulation
// of a streamed answer into one message.
#include <charconv>

#include "internal/base/format.hpp"
#include "internal/chat/chat.hpp"

namespace tesk::chat {

using base::json::Value;

std::string RequestBody(const MessageParams& params) {
  Value body = Value::Object();
  body.Add("model", Value::String(params.Model));
  body.Add("max_tokens", Value::Int(params.MaxTokens));
  auto text_blocks = [](const std::vector<std::string>& texts) {
    Value blocks = Value::Array();
    for (const std::string& t : texts) {
      Value b = Value::Object();
      b.Add("type", Value::String("text"));
      b.Add("text", Value::String(t));
      blocks.Push(std::move(b));
    }
    return blocks;
  };
  if (!params.System.empty()) body.Add("system", text_blocks(params.System));
  Value messages = Value::Array();
  for (const MessageParam& m : params.Messages) {
    Value msg = Value::Object();
    msg.Add("role", Value::String(m.Role));
    msg.Add("content", text_blocks(m.Text));
    messages.Push(std::move(msg));
  }
  body.Add("messages", std::move(messages));
  if (!params.Effort.empty() || params.Schema) {
    Value config = Value::Object();
    if (!params.Effort.empty()) config.Add("effort", Value::String(params.Effort));
    if (params.Schema) {
      Value format = Value::Object();
      format.Add("type", Value::String("json_schema"));
      format.Add("schema", *params.Schema);
      config.Add("format", std::move(format));
    }
    body.Add("output_config", std::move(config));
  }
  body.Add("stream", Value::Bool(true));
  return base::json::Dump(body);
}

// ---- server-sent events ----

bool EventReader::Feed(std::string_view chunk) {
  if (stopped_) return false;
  size_t start = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c != '\r' && c != '\n') continue;
    if (c == '\n' && after_cr_ && i == start && partial_.empty()) {
      // The LF of a CRLF whose CR ended the previous line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    partial_.append(chunk.substr(start, i - start));
    after_cr_ = c == '\r';
    start = i + 1;
    std::string l = std::move(partial_);
    partial_.clear();
    if (!line(l)) return false;
  }
  if (start < chunk.size()) {
    after_cr_ = false;
    partial_.append(chunk.substr(start));
  }
  return true;
}

bool EventReader::Finish() {
  if (stopped_) return false;
  if (!partial_.empty()) {
    std::string l = std::move(partial_);
    partial_.clear();
    if (!line(l)) return false;
  }
  return true;
}

bool EventReader::line(std::string_view l) {
  if (!started_) {
    started_ = true;
    if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
  }
  if (l.empty()) {
    if (has_data_) {
      std::string_view data = data_;
      if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
      if (!on_event_(type_, data)) {
        stopped_ = true;
        return false;
      }
    }
    type_.clear();
    data_.clear();
    has_data_ = false;
    return true;
  }
  if (l.front() == ':') return true;
  std::string_view field = l, value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    type_ = std::string(value);
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  }
  return true;
}

// ---- accumulation ----

namespace {

// A JSON number that is a whole number from 0 up.
bool readIndex(const Value* v, int64_t* out) {
  if (!v || !v->is_number()) return false;
  const std::string& t = v->text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && end == t.data() + t.size() && *out >= 0;
}

std::string textOf(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v && v->is_string() ? v->text() : std::string();
}

// A count of tokens: a whole number from 0 up; null or absent is none.
base::Result<std::optional<int64_t>> countOf(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  int64_t n = 0;
  if (!readIndex(v, &n)) {
    return base::Fail(base::Errorf("usage %s is not a count of tokens", key));
  }
  return std::optional<int64_t>(n);
}

base::Status readUsage(const Value& v, Usage& u) {
  if (!v.is_object()) return base::Fail(base::Errorf("usage is a %s, not an object", v.TypeName()));
  struct Count {
    std::string_view key;
    int64_t* into;
  };
  const Count counts[] = {
      {"input_tokens", &u.InputTokens},
      {"output_tokens", &u.OutputTokens},
      {"cache_read_input_tokens", &u.CacheReadInputTokens},
      {"cache_creation_input_tokens", &u.CacheCreationInputTokens},
  };
  for (const Count& c : counts) {
    auto n = countOf(v, c.key);
    if (!n) return base::Fail(n.error());
    if (*n) *c.into = **n;
  }
  return base::Ok();
}

const Value* objectMember(const Event& e, std::string_view key) {
  const Value* v = e.Data.Find(key);
  return v && v->is_object() ? v : nullptr;
}

base::Result<ContentBlock> readBlock(const Value& v) {
  ContentBlock b;
  b.Type = textOf(v, "type");
  if (b.Type.empty()) return base::Fail(base::Errorf("a content block without a type"));
  b.Text = b.Type == "thinking" ? textOf(v, "thinking") : textOf(v, "text");
  b.ID = textOf(v, "id");
  b.Name = textOf(v, "name");
  // A tool use's input streams as JSON text; one given whole is kept only
  // when it is not the empty object that precedes the deltas.
  if (const Value* in = v.Find("input"); in && !(in->is_object() && in->members().empty()) && !in->is_null()) {
    b.Input = base::json::Dump(*in);
  }
  return b;
}

}  // namespace

base::Status Message::Accumulate(const Event& e) {
  if (e.Type == "message_start") {
    const Value* m = objectMember(e, "message");
    if (!m) return base::Fail(base::Errorf("%s without a message", e.Type));
    Message next;
    next.ID = textOf(*m, "id");
    next.Model = textOf(*m, "model");
    next.Role = textOf(*m, "role");
    next.StopReason = textOf(*m, "stop_reason");
    next.StopSequence = textOf(*m, "stop_sequence");
    if (const Value* content = m->Find("content"); content && content->is_array()) {
      for (const Value& item : content->items()) {
        auto b = readBlock(item);
        if (!b) return base::Fail(b.error());
        next.Content.push_back(std::move(*b));
      }
    }
    if (const Value* u = m->Find("usage"); u && !u->is_null()) {
      if (auto st = readUsage(*u, next.Usage); !st) return st;
    }
    *this = std::move(next);
    return base::Ok();
  }
  if (e.Type == "content_block_start") {
    const Value* b = objectMember(e, "content_block");
    if (!b) return base::Fail(base::Errorf("%s without a content block", e.Type));
    auto block = readBlock(*b);
    if (!block) return base::Fail(block.error());
    Content.push_back(std::move(*block));
    return base::Ok();
  }
  if (e.Type == "content_block_delta") {
    int64_t i = -1;
    if (!readIndex(e.Data.Find("index"), &i) || static_cast<uint64_t>(i) >= Content.size()) {
      return base::Fail(base::Errorf("%s for a content block that did not start", e.Type));
    }
    const Value* delta = objectMember(e, "delta");
    if (!delta) return base::Fail(base::Errorf("%s without a delta", e.Type));
    ContentBlock& block = Content[static_cast<size_t>(i)];
    const std::string type = textOf(*delta, "type");
    struct Kind {
      std::string_view delta;
      std::string_view block;
      std::string_view key;
      std::string ContentBlock::*into;
    };
    static const Kind kinds[] = {
        {"text_delta", "text", "text", &ContentBlock::Text},
        {"input_json_delta", "tool_use", "partial_json", &ContentBlock::Input},
        {"thinking_delta", "thinking", "thinking", &ContentBlock::Text},
    };
    for (const Kind& k : kinds) {
      if (type != k.delta) continue;
      if (block.Type != k.block) {
        return base::Fail(base::Errorf("a %s for a %s block", type, block.Type));
      }
      (block.*k.into).append(textOf(*delta, k.key));
      return base::Ok();
    }
    return base::Ok();  // signatures, citations: nothing the message keeps
  }
  if (e.Type == "message_delta") {
    if (const Value* delta = objectMember(e, "delta")) {
      if (const Value* r = delta->Find("stop_reason"); r && r->is_string()) StopReason = r->text();
      if (const Value* s = delta->Find("stop_sequence"); s && s->is_string()) StopSequence = s->text();
    }
    if (const Value* u = e.Data.Find("usage"); u && !u->is_null()) {
      chat::Usage next = this->Usage;
      if (auto st = readUsage(*u, next); !st) return st;
      this->Usage = next;
    }
    return base::Ok();
  }
  return base::Ok();
}

std::string Message::Text() const {
  std::string out;
  for (const ContentBlock& b : Content) {
    if (b.Type == "text") out += b.Text;
  }
  return out;
}

base::Result<Message> Collect(const base::Context& ctx, const Model& model, const MessageParams& params,
                              const std::function<void(std::string_view)>& on_text) {
  std::unique_ptr<chat::Stream> stream = model.Stream(ctx, params);
  struct Closer {
    chat::Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{*stream};
  Message message;
  while (stream->Next()) {
    const Event& e = stream->Current();
    if (auto st = message.Accumulate(e); !st) {
      return base::Fail(base::Errorf("the model's stream: %w", st.error()));
    }
    if (on_text && e.Type == "content_block_delta") {
      if (const Value* delta = e.Data.Find("delta"); delta && textOf(*delta, "type") == "text_delta") {
        on_text(textOf(*delta, "text"));
      }
    }
  }
  if (auto err = stream->Err()) return base::Fail(*err);
  if (message.ID.empty() && message.StopReason.empty()) {
    return base::Fail(base::Errorf("the model's stream ended without a message"));
  }
  return message;
}

}  // namespace tesk::chat
