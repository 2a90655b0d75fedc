// dazo-fake-openrouter: a scriptable OpenRouter stand-in on 127.0.0.1 for
// end-to-end tests and trials by hand, run as its own process.
//
//   dazo-fake-openrouter --script FILE | --script-json TEXT
//                        [--log FILE] [--port-file FILE] [--stop-on-eof]
//
// It listens on an ephemeral port of 127.0.0.1, prints its base address
// ("http://127.0.0.1:<port>/api/v1") as the first line of standard output
// (and into --port-file when given), and serves until SIGTERM or SIGINT, or,
// with --stop-on-eof, until its standard input closes. Point the application
// at it with
//   DAZO_OPENROUTER_BASE_URL=<that address>
// and stop it by its pid (kill <pid>), or by closing its standard input.
// In a shell:
//   dazo-fake-openrouter --script stt.json --port-file base.txt --log requests.jsonl &
//   pid=$!; until [ -s base.txt ]; do sleep 0.1; done
//   DAZO_OPENROUTER_BASE_URL=$(cat base.txt) dazo-driver --memory-keys < calls.jsonl
//   kill $pid
//
// The script is JSON: {"routes": [{"path": ..., "replies": [reply, ...]}]}.
// "path" is the request path as sent ("/api/v1/audio/transcriptions",
// "/api/v1/chat/completions", "/api/v1/key"); an unscripted path answers 404.
// For each request the replies of its route are tried in order and the first
// whose "when" holds answers; none holding answers 500 "no reply matched".
//
// A reply, every member optional:
//   "when":  conditions that must all hold:
//            "n": [1, 3]          the request's number on this path (from 1)
//            "n_from": 4          number 4 and later
//            "audio_ms_min": 5000, "audio_ms_max": 9000
//                                 length of the WAV audio a speech-to-text
//                                 request carries
//            "body_contains": "text"
//   "status": 200, "content_type": "application/json", "headers": {"K": "v"},
//   "delay_ms": 0                 before the answer's head (a fixed latency)
//   the body, one of:
//     "body": "text"              as given
//     "json": {...}               written compact
//     "segments": [{"text": "...", "start": 0.0, "end": 1.5}]
//                                 a speech-to-text answer (seconds), with the
//                                 top-level "text" the segments joined by blanks
//     "stream": ["Пер", "вый"]    a streamed chat answer: one "data:" event per
//                                 piece, then one with "finish_reason"
//                                 ("finish_reason": "stop" unless given), then
//                                 "data: [DONE]"; "gap_ms" between events
//     "chunks": ["raw", ...]      raw pieces of a chunked body; "gap_ms"
//   "send": "cut" (with "cut_at": bytes of the body sent before the
//           connection drops) or "stall" (no answer until the server stops)
// In every text of a reply, "{n}" becomes the request's number, "{audio_ms}"
// the audio length, "{path}" the path.
//
// --log FILE appends one JSON line per request as it arrives:
//   {"n":1,"method":"POST","path":"/api/v1/audio/transcriptions",
//    "headers":{"Authorization":"Bearer ...",...},"audio_ms":7000,
//    "body_bytes":123456,"body":"..."}  (the body only when under 64 KiB)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "tests/openrouter/fake_openrouter.h"

namespace {

using dazo::json::Value;
using dazo::testing::FakeOpenRouter;
using dazo::testing::FakeReply;
using dazo::testing::RecordedRequest;
using Kind = Value::Kind;

std::string compact(const Value& v) {
  dazo::json::Writer w;
  w.value(v);
  return w.take();
}

std::string text_of(const Value* v) {
  return v != nullptr && v->kind == Kind::String ? v->string : std::string();
}

double number_of(const Value* v, double fallback = 0) {
  return v != nullptr && v->is_number() ? v->number : fallback;
}

// The audio length of a speech-to-text request, from the size of its Base64
// data: no decoding needed.
std::optional<std::uint64_t> audio_ms(const RecordedRequest& r) {
  const std::string key = R"("data":")";
  const auto at = r.body.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  const auto end = r.body.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  std::uint64_t chars = end - start;
  std::uint64_t pad = 0;
  for (auto i = end; i > start && r.body[i - 1] == '=' && pad < 2; --i) ++pad;
  const std::uint64_t bytes = chars / 4 * 3 - pad;
  return bytes <= 44 ? 0 : (bytes - 44) / 32;
}

std::string expand(std::string text, std::size_t n, const std::optional<std::uint64_t>& ms,
                   const std::string& path) {
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace("{n}", std::to_string(n));
  replace("{audio_ms}", ms ? std::to_string(*ms) : std::string("0"));
  replace("{path}", path);
  return text;
}

bool holds(const Value* when, std::size_t n, const std::optional<std::uint64_t>& ms,
           const RecordedRequest& r) {
  if (when == nullptr || when->kind != Kind::Object) return true;
  if (const Value* list = when->find("n"); list != nullptr) {
    bool found = false;
    for (const Value& i : list->items) found = found || (i.is_number() && i.number == double(n));
    if (!found) return false;
  }
  if (const Value* from = when->find("n_from"); from && double(n) < number_of(from)) return false;
  const std::uint64_t length = ms.value_or(0);
  if (const Value* lo = when->find("audio_ms_min"); lo && double(length) < number_of(lo)) {
    return false;
  }
  if (const Value* hi = when->find("audio_ms_max"); hi && double(length) > number_of(hi)) {
    return false;
  }
  if (const Value* part = when->find("body_contains");
      part && r.body.find(text_of(part)) == std::string::npos) {
    return false;
  }
  return true;
}

std::string chat_event(const Value& delta_or_finish) {
  return "data: " + compact(delta_or_finish) + "\n\n";
}

FakeReply make_reply(const Value& spec, std::size_t n, const std::optional<std::uint64_t>& ms,
                     const std::string& path) {
  auto x = [&](std::string s) { return expand(std::move(s), n, ms, path); };
  FakeReply reply;
  reply.status = static_cast<int>(number_of(spec.find("status"), 200));
  if (const Value* t = spec.find("content_type")) reply.content_type = x(text_of(t));
  if (const Value* h = spec.find("headers"); h && h->kind == Kind::Object) {
    for (const auto& [k, v] : h->members) reply.headers.emplace_back(k, x(text_of(&v)));
  }
  reply.delay = std::chrono::milliseconds(static_cast<long>(number_of(spec.find("delay_ms"))));
  reply.gap = std::chrono::milliseconds(static_cast<long>(number_of(spec.find("gap_ms"))));

  if (const Value* body = spec.find("body")) reply.body = x(text_of(body));
  if (const Value* j = spec.find("json")) reply.body = x(compact(*j));
  if (const Value* segs = spec.find("segments"); segs && segs->kind == Kind::Array) {
    std::vector<Value> items;
    std::string all;
    for (const Value& s : segs->items) {
      const std::string t = x(text_of(s.find("text")));
      all += (all.empty() ? "" : " ") + t;
      items.push_back(Value::object({{"text", Value::from_string(t)},
                                     {"start", Value::from_double(number_of(s.find("start")))},
                                     {"end", Value::from_double(number_of(s.find("end")))}}));
    }
    reply.body = compact(Value::object(
        {{"text", Value::from_string(all)}, {"segments", Value::array(std::move(items))}}));
  }
  if (const Value* pieces = spec.find("stream"); pieces && pieces->kind == Kind::Array) {
    reply.content_type = spec.find("content_type") ? reply.content_type : "text/event-stream";
    reply.send = FakeReply::Send::Chunks;
    for (const Value& p : pieces->items) {
      reply.chunks.push_back(chat_event(Value::object(
          {{"choices", Value::array({Value::object(
                           {{"delta", Value::object({{"content", Value::from_string(
                                                                     x(text_of(&p)))}})}})})}})));
    }
    const Value* reason = spec.find("finish_reason");
    reply.chunks.push_back(chat_event(Value::object(
        {{"choices",
          Value::array({Value::object(
              {{"delta", Value::object()},
               {"finish_reason", Value::from_string(reason ? text_of(reason) : "stop")}})})}})));
    reply.chunks.push_back("data: [DONE]\n\n");
  }
  if (const Value* raw = spec.find("chunks"); raw && raw->kind == Kind::Array) {
    reply.send = FakeReply::Send::Chunks;
    for (const Value& c : raw->items) reply.chunks.push_back(x(text_of(&c)));
  }
  const std::string send = text_of(spec.find("send"));
  if (send == "cut") {
    reply.send = FakeReply::Send::Cut;
    reply.cut_at = static_cast<std::size_t>(number_of(spec.find("cut_at")));
  } else if (send == "stall") {
    reply.send = FakeReply::Send::Stall;
  }
  return reply;
}

class RequestLog {
 public:
  explicit RequestLog(const std::string& path) {
    if (!path.empty()) out_.open(path, std::ios::app);
  }
  void write(const RecordedRequest& r, std::size_t n, const std::optional<std::uint64_t>& ms) {
    if (!out_.is_open()) return;
    std::vector<Value::Member> headers;
    for (const auto& [k, v] : r.headers) headers.emplace_back(k, Value::from_string(v));
    std::vector<Value::Member> line{{"n", Value::from_unsigned(n)},
                                    {"method", Value::from_string(r.method)},
                                    {"path", Value::from_string(r.target)},
                                    {"headers", Value::object(std::move(headers))}};
    if (ms) line.emplace_back("audio_ms", Value::from_unsigned(*ms));
    line.emplace_back("body_bytes", Value::from_unsigned(r.body.size()));
    if (r.body.size() < 64 * 1024) line.emplace_back("body", Value::from_string(r.body));
    std::lock_guard lock(mutex_);
    out_ << compact(Value::object(std::move(line))) << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: dazo-fake-openrouter --script FILE | --script-json TEXT "
               "[--log FILE] [--port-file FILE] [--stop-on-eof]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_text, log_path, port_file;
  bool stop_on_eof = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") return usage("a scriptable OpenRouter stand-in; see the top of main.cc");
    if (a == "--stop-on-eof") {
      stop_on_eof = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value of " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--script") {
      std::ifstream in(v, std::ios::binary);
      if (!in) return usage(("cannot read " + v).c_str());
      script_text.assign(std::istreambuf_iterator<char>(in), {});
    } else if (a == "--script-json") {
      script_text = v;
    } else if (a == "--log") {
      log_path = v;
    } else if (a == "--port-file") {
      port_file = v;
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }
  if (script_text.empty()) return usage("no script");
  auto script = dazo::json::parse(script_text);
  if (!script) return usage(("script: " + script.error()).c_str());
  const Value* routes = script->find("routes");
  if (routes == nullptr || routes->kind != Kind::Array) return usage("script: no \"routes\" list");

  // Signals are taken by one thread with sigwait, so the server's own
  // threads never run a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  RequestLog log(log_path);
  FakeOpenRouter server;
  for (const Value& route : routes->items) {
    const std::string path = text_of(route.find("path"));
    const Value* replies = route.find("replies");
    if (path.empty() || replies == nullptr || replies->kind != Kind::Array) {
      return usage("script: a route needs \"path\" and a \"replies\" list");
    }
    server.on(path, FakeOpenRouter::Rule([replies = *replies, path, &log](const RecordedRequest& r,
                                                                          std::size_t n) {
                const auto ms = audio_ms(r);
                log.write(r, n, ms);
                for (const Value& spec : replies.items) {
                  if (holds(spec.find("when"), n, ms, r)) return make_reply(spec, n, ms, path);
                }
                return FakeReply::json(500, R"({"error":{"message":"no reply matched"}})");
              }));
  }

  const std::string base = server.base_url();
  std::printf("%s\n", base.c_str());
  std::fflush(stdout);
  if (!port_file.empty()) {
    // Renamed into place, so that a reader never sees half of it.
    const std::string partial = port_file + ".partial";
    std::ofstream(partial) << base << '\n';
    if (std::rename(partial.c_str(), port_file.c_str()) != 0)
      return usage("cannot write the port file");
  }

  if (stop_on_eof) {
    std::thread([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;  // the server stops with its owner: stalls released, threads joined
}
