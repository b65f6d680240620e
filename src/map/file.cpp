// Map files: a 12-byte header, then the record's compact encoding in one zstd frame.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "loader/howl/song_pack.hpp"
#include "map/map.hpp"
#include "util/file.hpp"

namespace map {
namespace {

constexpr std::uint8_t MAGIC[8] = {'Z', 'K', 'R', 'M', 'A', 'P', 0, 0};
constexpr std::uint64_t MAX_UNPACKED = MAX_UNPACKED_BYTES;
constexpr std::size_t OUT_STEP = 0x8000;

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Level 19, streamed, and ended by a separate flush: had the whole input come with the end
// directive in one call, zstd would declare the content size in the frame header, and the
// files must not declare it.
util::Result<void> compress(util::Bytes input, std::vector<std::uint8_t>& out) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return util::fail("{}", ZSTD_getErrorString(ZSTD_error_memory_allocation));
    std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 19);
    if (ZSTD_isError(r)) return util::fail("{}", ZSTD_getErrorName(r));
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::vector<std::uint8_t> step(OUT_STEP);
    for (ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
        for (;;) {
            ZSTD_outBuffer o{step.data(), step.size(), 0};
            r = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
            if (ZSTD_isError(r)) return util::fail("{}", ZSTD_getErrorName(r));
            out.insert(out.end(), step.data(), step.data() + o.pos);
            bool done = mode == ZSTD_e_continue ? in.pos == in.size : r == 0;
            if (done) break;
        }
    }
    return {};
}

// The output capacity: the frames' declared sizes when every frame declares one, else the cap.
util::Result<std::uint64_t> capacity(util::Bytes body) {
    std::uint64_t sum = 0;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::uint8_t* p = body.data() + at;
        const std::size_t left = body.size() - at;
        std::size_t frame = ZSTD_findFrameCompressedSize(p, left);
        if (ZSTD_isError(frame) || frame > left) return MAX_UNPACKED;
        unsigned long long size = ZSTD_getFrameContentSize(p, left);
        if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return MAX_UNPACKED;
        if (size > UINT64_MAX - sum) return MAX_UNPACKED;
        sum += size;
        at += frame;
    }
    if (sum > MAX_UNPACKED) {
        return util::fail("unpacking the track: {}: {} bytes needed, {} given", ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall),
                          sum, MAX_UNPACKED);
    }
    return sum;
}

// Unpacked bytes in a buffer that grows without zero-filling what the frames then overwrite.
struct Unpacked {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// Decompresses every frame of the body within `cap` bytes. The output grows with what the
// frames hold, so a file never costs the whole cap in memory.
util::Result<Unpacked> decompress(util::Bytes body, std::uint64_t cap) {
    Unpacked out;
    if (body.empty()) return out;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return util::fail("unpacking the track: {}", ZSTD_getErrorString(ZSTD_error_memory_allocation));
    // Sizes the frames declare are taken at their word, within the cap, as the first room.
    std::size_t room = 0;
    const std::size_t first = cap < MAX_UNPACKED ? static_cast<std::size_t>(cap) : 0;
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    std::size_t pending = 0;  // non-zero while a frame is unfinished
    std::size_t used = 0;
    std::uint8_t probe = 0;
    for (;;) {
        // At the capacity, a one-byte probe tells whether the frames hold more.
        const bool full = used == room && used >= cap;
        if (used == room && !full) {
            const std::uint64_t grow = std::max<std::uint64_t>(OUT_STEP * 8, room);
            room = std::max(first, static_cast<std::size_t>(std::min<std::uint64_t>(cap, room + grow)));
            auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(room);
            if (used > 0) std::memcpy(larger.get(), out.bytes.get(), used);
            out.bytes = std::move(larger);
        }
        ZSTD_outBuffer o = full ? ZSTD_outBuffer{&probe, 1, 0} : ZSTD_outBuffer{out.bytes.get() + used, room - used, 0};
        const std::size_t r = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(r)) return util::fail("unpacking the track: {}", ZSTD_getErrorName(r));
        if (full && o.pos > 0) return util::fail("unpacking the track: {}", ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
        if (!full) used += o.pos;
        pending = r;
        if (in.pos == in.size && (r == 0 || o.pos < o.size)) break;  // done, or cut short
    }
    if (pending != 0) return util::fail("unpacking the track: {}", ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
    out.size = used;
    return out;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> encode(const Map& map) {
    auto record = encode_record(map);
    if (!record) return util::fail("saving the track: {}", record.error());
    std::vector<std::uint8_t> out(MAGIC, MAGIC + 8);
    util::put_le<std::uint32_t>(out, FILE_VERSION);
    TRY(compress(*record, out));
    return out;
}

util::Result<void> check_audio(const TrackAudio& audio) {
    if (audio.soundtracks.size() > 16) return util::fail("the track has too many soundtracks");
    for (const Soundtrack& s : audio.soundtracks) {
        if (s.song_pack.size() > 0x5800) return util::fail("the track's song pack is too big");
        auto pack = loader::howl::parse_song_pack(s.song_pack);
        if (!pack) return util::fail("the track's song pack: {}", pack.error());
        if (auto checked = loader::howl::check_song_pack(*pack); !checked) {
            return util::fail("the track's song pack {}, {}", s.pack, checked.error());
        }
        std::uint64_t sample_total = 0;
        bool bad = s.samples.size() > 64;
        for (const Sample& sample : s.samples) {
            bad = bad || sample.data.size() > 0x40000 || sample.data.size() % 16 != 0;
            sample_total += sample.data.size();
        }
        if (bad || sample_total > 0x80000) return util::fail("the track's samples are too many or too big");
    }
    if (audio.reverb && *audio.reverb > 4) return util::fail("the track's reverb is not one of the game's");
    return {};
}

util::Result<Map> read(util::Bytes file) {
    if (file.size() < 8 || std::memcmp(file.data(), MAGIC, 8) != 0) return util::fail("not a .zkrmap file");
    if (file.size() < FILE_HEADER_SIZE) return util::fail("the .zkrmap file ends in its header");
    const auto version = util::load_le<std::uint32_t>(file.data() + 8);
    if (version != FILE_VERSION) return util::fail("the track file is version {}, this build reads version {}", version, FILE_VERSION);
    const util::Bytes body = file.subspan(FILE_HEADER_SIZE);
    const std::uint64_t cap = TRY(capacity(body));
    const Unpacked bytes = TRY(decompress(body, cap));
    auto map = decode_record({bytes.bytes.get(), bytes.size});
    if (!map) return util::fail("reading the track: {}", map.error());
    if (map->audio) TRY(check_audio(*map->audio));
    return map;
}

util::Result<void> write_file(const Map& map, const std::filesystem::path& path) {
    const auto bytes = TRY(encode(map));
    std::filesystem::path part = path;
    part += ".part";
    if (auto written = util::write_temporary(part, bytes); !written) {
        return util::fail("could not write {}: {}", part.string(), written.error());
    }
    if (auto moved = util::replace_file(part, path); !moved) {
        return util::fail("could not move {} to {}: {}", part.string(), path.string(), moved.error());
    }
    return {};
}

bool is_current_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::uint8_t head[FILE_HEADER_SIZE];
    if (!f.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    return std::memcmp(head, MAGIC, 8) == 0 && util::load_le<std::uint32_t>(head + 8) == FILE_VERSION;
}

}  // namespace map
