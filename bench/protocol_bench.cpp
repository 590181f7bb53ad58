// The client protocol's hot paths: decoding a command from a client, encoding
// a serial line or chunk for the clients, and the UTF-8 decoding of a line.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/command_decoder.hpp"
#include "protocol/message_encoder.hpp"
#include "protocol/utf8.hpp"

namespace {

void BM_DecodeTextCommand(benchmark::State& state) {
  const std::string payload = R"({"type":"text","value":"AT+CGMI"})";
  for (auto _ : state) benchmark::DoNotOptimize(tarvel::decodeCommand(payload));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeTextCommand);

void BM_DecodeBinaryCommand(benchmark::State& state) {
  const std::string payload = R"({"type":"binary","value":[27,64,1,2,3,255,0,13,10]})";
  for (auto _ : state) benchmark::DoNotOptimize(tarvel::decodeCommand(payload));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeBinaryCommand);

/// A 100-byte sensor line with a carriage return at its end, as a device that
/// ends lines with CR LF gives in LF mode.
std::string textLine() {
  std::string line =
      "T=23.51C H=41.2% P=1013.25hPa lux=312 co2=455ppm tvoc=12ppb batt=3.71V rssi=-67dBm "
      "up=123456s ok";
  line.resize(99, ' ');
  return line + "\r";
}

void BM_EncodeTextLine(benchmark::State& state) {
  const tarvel::Rx rx = tarvel::RxText{textLine()};
  std::string out;
  for (auto _ : state) {
    out.clear();
    tarvel::appendJSON(out, rx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 100);
}
BENCHMARK(BM_EncodeTextLine);

void BM_EncodeBinaryChunk(benchmark::State& state) {
  tarvel::Bytes bytes(4096);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
  const tarvel::Rx rx = tarvel::RxBinary{bytes};
  std::string out;
  for (auto _ : state) {
    out.clear();
    tarvel::appendJSON(out, rx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_EncodeBinaryChunk);

void BM_DecodeUtf8AsciiLine(benchmark::State& state) {
  const std::string line = textLine();
  for (auto _ : state) benchmark::DoNotOptimize(tarvel::decodeUtf8Lossy(line));
  state.SetBytesProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeUtf8AsciiLine);

void BM_DecodeUtf8MixedLine(benchmark::State& state) {
  // Accented text with a stray Latin-1 byte, so both the valid multi-byte
  // path and the replacement path run.
  std::string line;
  while (line.size() < 100) line += "Temp\xC3\xA9rature \xB0 ";
  line.resize(100);
  for (auto _ : state) benchmark::DoNotOptimize(tarvel::decodeUtf8Lossy(line));
  state.SetBytesProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeUtf8MixedLine);

}  // namespace

BENCHMARK_MAIN();
