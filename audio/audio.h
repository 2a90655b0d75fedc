// The audio library: read this first.
//
// It knows nothing of meetings or the app. Everything it produces is the
// system's WAV form: 16 kHz, mono, signed 16-bit samples (`Samples`).
//
//   pcm.h      WavWriter / open_wav / WavReader (an AudioSource), wav_bytes,
//              level_dbfs; to_mono_16k and the streaming Resampler for float
//              audio; decode_stream / decode_file for imported files, with
//              ImportError.
//   chunker.h  Chunker and ChunkerConfig: speech chunks for transcription.
//
// Typical uses:
//   // write a track
//   auto w = WavWriter::create(path);  w->append(block);  w->finalize();
//   // read it back in 10 s ranges, from any thread
//   std::shared_ptr<const AudioSource> src = std::make_shared<WavReader>(*open_wav(path));
//   auto block = src->read_range(0, 160000);
//   // import any audio file without holding it in memory
//   decode_stream(path, [&](std::span<const std::int16_t> b) { return w->append(b).ok(); });
//   // a chunk as an upload body
//   std::string body = wav_bytes(chunk.samples);
#pragma once

#include "audio/chunker.h"
#include "audio/pcm.h"
