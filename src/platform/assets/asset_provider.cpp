#include "platform/assets/asset_provider.hpp"

#include <brotli/decode.h>

#include <memory>

namespace platform::assets {

AssetProvider::AssetProvider(AssetRecord record) : record_(std::move(record)) {
  // The first of two equal keys wins, as in a table scanned in order.
  for (std::size_t i = 0; i < record_.table.size(); ++i) index_.try_emplace(record_.table[i].key, i);
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view key) const {
  std::string joined;
  if (!key.starts_with('/')) {
    // Not `joined = "/"`: g++ 12 warns there of an overlapping copy (-Wrestrict) that cannot happen.
    joined.reserve(key.size() + 1);
    joined += '/';
    joined += key;
    key = joined;
  }
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return decompress(record_.table[it->second].compressed);
}

std::vector<std::string> AssetProvider::page_hashes(std::string_view key) const {
  auto sources = record_.hashes.global;
  if (auto it = record_.hashes.per_page.find(key); it != record_.hashes.per_page.end())
    sources.insert(sources.end(), it->second.begin(), it->second.end());
  return sources;
}

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Text compresses about four to one; start there and grow geometrically.
  out.resize(compressed.size() * 4 + 1024);
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t written = 0;
  while (true) {
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                &next_out, nullptr);
    written = static_cast<std::size_t>(next_out - out.data());
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace platform::assets
