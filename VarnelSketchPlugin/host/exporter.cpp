/*
 * Assembles PNG files byte by byte, leaving compression and checksums to zlib, and answers export
 * requests with them. ExportLayer copies the delay and failure set for the layer, waits, then
 * fails or sizes a grey image from the layer's frame. The lock guards only that copying, so a
 * delayed export holds up neither the setters nor other exports.
 */
#include "VarnelSketchPlugin/host/exporter.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"

namespace sketchplugin::host {

namespace {

// PNG stores integers with the highest byte first: 0x01020304 goes out as 01 02 03 04.
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length counts the data alone, while the checksum covers type and data, which is why the two
// are joined first.
void PutChunk(std::string& out, std::string_view type, std::string_view data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  PutU32(out, static_cast<uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

double FrameNumber(const base::json::Map& frame, std::string_view key) {
  const auto* v = frame.Find(key);
  return v && v->IsNumber() ? v->AsNumber() : 0;
}

}  // namespace

// Reads rgba with red in the highest byte and alpha in the lowest. A 3 by 2 image has rows of 1 +
// 4 * 3 = 13 bytes and so 26 bytes before compression.
std::string SolidPNG(uint32_t width, uint32_t height, uint32_t rgba) {
  std::string row(1 + 4 * static_cast<size_t>(width), '\0');  // filter byte 0, then the pixels
  for (uint32_t x = 0; x < width; ++x) {
    for (int i = 0; i < 4; ++i) row[1 + 4 * x + i] = static_cast<char>((rgba >> (24 - 8 * i)) & 0xff);
  }
  std::string raw;
  raw.reserve(row.size() * height);
  for (uint32_t y = 0; y < height; ++y) raw.append(row);
  // compressBound gives the worst case; compress then overwrites packed_size with the real length,
  // to which the buffer is cut.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutU32(header, width);
  PutU32(header, height);
  // The explicit count is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  header.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter variants, no interlace
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  return png;
}

base::Result<std::string> StandInExporter::ExportLayer(hostapi::Document& document,
                                                       const hostapi::ExportRequest& request) {
  base::Error failure;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    if (auto it = failures_.find(request.layer_id); it != failures_.end()) failure = it->second;
    if (auto it = delays_.find(request.layer_id); it != delays_.end()) delay = it->second;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // Comes after the delay and before the look-up, so a slow failure can be played and the id need
  // not exist in the document.
  if (failure) return std::unexpected(failure);
  auto layer = document.DocumentDataObject()->LayerWithID(request.layer_id);
  if (!layer) return std::unexpected(ErrNoSuchLayer);
  base::json::Map frame;
  if (const auto* f = layer->Properties().Find("frame"); f && f->IsMap()) frame = f->AsMap();
  auto side = [&](std::string_view key) {
    // A width of 10.4 at scale 2 gives 20.8 and so 21 pixels. A missing or zero side becomes 1,
    // since PNG allows no empty image.
    return static_cast<uint32_t>(std::max(1.0, std::round(FrameNumber(frame, key) * request.scale)));
  };
  return SolidPNG(side("width"), side("height"), 0x808080ff);
}

// Replaces an earlier setting; an empty Error lets the layer export again.
void StandInExporter::SetFailure(std::string layer_id, base::Error err) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(std::move(layer_id), std::move(err));
}

void StandInExporter::SetDelay(std::string layer_id, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_.insert_or_assign(std::move(layer_id), delay);
}

}  // namespace sketchplugin::host
