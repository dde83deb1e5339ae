/*
 * Adds one output declaration to a serialized ONNX model by working on its protocol-buffer bytes.
 * A first pass walks the top-level fields and remembers where the single graph field lies. The
 * output is then built from the bytes before the graph, a new key and length, the old graph
 * contents, the declaration, and the untouched rest. Malformed input yields an empty vector.
 */
#include "engine/effects/nr/dfn3_tap_patch.h"

#include <cstring>

namespace kova {

namespace {

// Reads seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. On failure pos
// may already have moved, so callers give up rather than retry.
bool readVarint(const std::vector<std::uint8_t>& bytes, std::size_t& pos, std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= bytes.size()) return false;
        std::uint8_t byte = bytes[pos++];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return true;
    }
    return false;  // a tenth byte that still continues
}

// The do-while emits one byte even for zero.
void writeVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        out.push_back(value ? byte | 0x80 : byte);
    } while (value);
}

bool skip(const std::vector<std::uint8_t>& bytes, std::size_t& pos, std::uint64_t count) {
    // Compared with the bytes left, because pos + count could wrap. This needs pos to be no larger
    // than the size.
    if (count > bytes.size() - pos) return false;
    pos += count;
    return true;
}

}  // namespace

std::vector<std::uint8_t> addSpectralTapOutput(const std::vector<std::uint8_t>& model) {
    std::size_t pos = 0;
    bool haveGraph = false;
    std::size_t graphKey = 0, graphValue = 0;
    std::uint64_t graphLength = 0;
    while (pos < model.size()) {
        std::size_t keyStart = pos;
        std::uint64_t key = 0;
        if (!readVarint(model, pos, key)) return {};
        std::uint64_t field = key >> 3, wire = key & 7, value = 0;
        // Values are only stepped over; wire types outside these four, groups included, reject the
        // model.
        switch (wire) {
            case 0:
                if (!readVarint(model, pos, value)) return {};
                break;
            case 1:
                if (!skip(model, pos, 8)) return {};
                break;
            case 2:
                if (!readVarint(model, pos, value) || value > model.size() - pos) return {};
                if (field == 7) {
                    if (haveGraph) return {};
                    haveGraph = true;
                    graphKey = keyStart;
                    graphValue = pos;
                    graphLength = value;
                }
                pos += value;
                break;
            case 5:
                if (!skip(model, pos, 4)) return {};
                break;
            default: return {};
        }
    }
    if (!haveGraph) return {};

    // ValueInfoProto { name, type: tensor of FLOAT without a shape }, as graph field 12.
    std::vector<std::uint8_t> info{0x0A};
    std::size_t nameLength = std::strlen(kSpectralTapName);
    writeVarint(info, nameLength);
    info.insert(info.end(), kSpectralTapName, kSpectralTapName + nameLength);
    info.insert(info.end(), {0x12, 0x04, 0x0A, 0x02, 0x08, 0x01});
    std::vector<std::uint8_t> addition{0x62};
    writeVarint(addition, info.size());
    addition.insert(addition.end(), info.begin(), info.end());

    std::vector<std::uint8_t> out(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(graphKey));
    out.push_back(0x3A);
    // The added output makes the graph longer, so its length is rewritten and may itself take more
    // bytes than before.
    writeVarint(out, graphLength + addition.size());
    auto graphEnd = model.begin() + static_cast<std::ptrdiff_t>(graphValue + graphLength);
    out.insert(out.end(), model.begin() + static_cast<std::ptrdiff_t>(graphValue), graphEnd);
    out.insert(out.end(), addition.begin(), addition.end());
    out.insert(out.end(), graphEnd, model.end());
    return out;
}

}  // namespace kova
