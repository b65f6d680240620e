#include "loader/prepared.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/support.hpp"
#include "support/xa_builder.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace prepared = loader::prepared;
using prepared::PreparedFile;
using prepared::XaBank;

TEST(Prepared, NamesAndListOrder) {
    const struct {
        PreparedFile file;
        const char* name;
    } names[] = {
        {PreparedFile::racer(3), "racer/03"},       {PreparedFile::pack(15), "pack/15"},
        {PreparedFile::xa(XaBank::Game, 5), "xa/game/005"}, {PreparedFile::xa(XaBank::Music, 123), "xa/music/123"},
        {PreparedFile::xa(XaBank::Extra, 1000), "xa/extra/1000"}, {PreparedFile::shared_vrm(), "shared.vrm"},
        {PreparedFile::kart_hwl(), "KART.HWL"},     {PreparedFile::eng_xnf(), "ENG.XNF"},
    };
    for (const auto& n : names) EXPECT_EQ(n.file.name(), n.name);

    prepared::Tracks tracks;
    tracks[0] = {{0, 0, 5}, {0, 0, 0}, {1, 0, 5}};
    tracks[2] = {{0, 0, 1}};
    std::vector<std::string> got;
    for (const auto& f : prepared::all_files(tracks)) got.push_back(f.name());
    ASSERT_EQ(got.size(), 5u + 32 + 3);
    EXPECT_EQ((std::vector<std::string>(got.begin(), got.begin() + 6)),
              (std::vector<std::string>{"ENG.XNF", "KART.HWL", "shared.vrm", "menu.lev", "menu.vrm", "racer/00"}));
    EXPECT_EQ(got[20], "racer/15");
    EXPECT_EQ(got[21], "pack/00");
    EXPECT_EQ((std::vector<std::string>(got.end() - 3, got.end())),
              (std::vector<std::string>{"xa/music/000", "xa/music/002", "xa/game/000"}));
}

// The kept sectors of an extracted XA file: (fill byte, coding byte) of each.
std::vector<std::pair<int, int>> kept(const std::vector<std::uint8_t>& xa) {
    std::vector<std::pair<int, int>> out;
    EXPECT_EQ(xa.size() % 2336, 0u);
    for (std::size_t at = 0; at + 2336 <= xa.size(); at += 2336) {
        EXPECT_EQ(xa[at], 1);  // file number, first byte of the subheader
        out.emplace_back(xa[at + 8], xa[at + 3]);
    }
    return out;
}

TEST(Prepared, ExtractsOneChannelOfXaAudio) {
    auto disc = loader::disc::Disc::open(test_disc::shared_default().bin);
    ASSERT_TRUE(disc.has_value()) << disc.error();
    auto xnf = loader::xa::parse_xnf(*disc->read_file("XA/ENG.XNF"));
    ASSERT_TRUE(xnf.has_value());
    auto extract = [&](XaBank bank, std::uint16_t i) { return prepared::extract(*disc, PreparedFile::xa(bank, i), xnf->tracks); };

    // Channel 0 of S00: sectors 0, 2 and 10 (4 has file 2, 6 is not audio, 8 has 8-bit samples).
    EXPECT_EQ(kept(*extract(XaBank::Music, 0)), (std::vector<std::pair<int, int>>{{0x10, 1}, {0x12, 1}, {0x1A, 5}}));
    EXPECT_EQ(kept(*extract(XaBank::Music, 1)),
              (std::vector<std::pair<int, int>>{{0x11, 1}, {0x13, 1}, {0x15, 1}, {0x17, 1}, {0x19, 1}, {0x1B, 1}}));
    EXPECT_EQ(kept(*extract(XaBank::Extra, 0)), (std::vector<std::pair<int, int>>{{0x41, 0}, {0x43, 0}}));
    auto silent = extract(XaBank::Game, 1);
    ASSERT_TRUE(silent.has_value()) << silent.error();
    EXPECT_TRUE(silent->empty());

    EXPECT_EQ(extract(XaBank::Music, 2).error(), "no XA track 2 in Music");
    EXPECT_EQ(extract(XaBank::Extra, 1).error(), "no XA track 1 in Extra");
    // The channels of one file out of one read: the finish streams 4-6 share S02, each of its own
    // length, and the music tracks 0 and 1 share S00; each comes out as it does alone.
    const std::vector<PreparedFile> s02 = {PreparedFile::xa(XaBank::Music, 6), PreparedFile::xa(XaBank::Music, 4),
                                           PreparedFile::xa(XaBank::Music, 5)};
    auto together = prepared::extract_xa(*disc, s02, xnf->tracks);
    ASSERT_TRUE(together.has_value()) << together.error();
    ASSERT_EQ(together->size(), 3u);
    for (std::size_t i = 0; i < s02.size(); ++i) EXPECT_EQ((*together)[i], *extract(XaBank::Music, s02[i].index)) << i;
    EXPECT_EQ(kept((*together)[0]).size(), 5u);
    auto s00 = prepared::extract_xa(*disc, std::vector{PreparedFile::xa(XaBank::Music, 1), PreparedFile::xa(XaBank::Music, 0)}, xnf->tracks);
    ASSERT_TRUE(s00.has_value());
    EXPECT_EQ((*s00)[0], *extract(XaBank::Music, 1));
    EXPECT_EQ((*s00)[1], *extract(XaBank::Music, 0));
    EXPECT_EQ(prepared::extract_xa(*disc, std::vector{PreparedFile::xa(XaBank::Music, 0), PreparedFile::xa(XaBank::Music, 2)}, xnf->tracks).error(),
              "no XA track 2 in Music");

    auto whole = extract(XaBank::Music, 0);
    // The kept piece runs from the subheader to the sector's end: 2324 data bytes, then the EDC.
    EXPECT_EQ((*whole)[8 + 2323], 0x10);

    prepared::Tracks elsewhere = xnf->tracks;
    elsewhere[0][0].file = 9;
    EXPECT_EQ(prepared::extract(*disc, PreparedFile::xa(XaBank::Music, 0), elsewhere).error(), "XA/MUSIC/S09.XA not on the disc");
    elsewhere[0][0] = {0, 0, 60000};  // more sectors than the image holds
    EXPECT_EQ(prepared::extract(*disc, PreparedFile::xa(XaBank::Music, 0), elsewhere).error(), "failed to fill whole buffer");
}

TEST(Prepared, ReadMakesMissingFilesFromTheImage) {
    support::TempDir dir;
    const auto& made = test_disc::shared_default();
    const auto content = test_disc::default_content();
    prepared::DiscFiles files{dir / "disc", made.bin};

    auto racer = prepared::read(files, PreparedFile::racer(4));
    ASSERT_TRUE(racer.has_value()) << racer.error();
    EXPECT_EQ(*racer, content.bigfile.entries[246]);
    EXPECT_EQ(support::read_file(dir / "disc/racer/04"), *racer);

    // An XA file needs the index first, which is made on the way.
    auto xa = prepared::read(files, PreparedFile::xa(XaBank::Extra, 0));
    ASSERT_TRUE(xa.has_value()) << xa.error();
    EXPECT_EQ(xa->size(), 2 * 2336u);
    EXPECT_TRUE(prepared::is_present(files.dir, PreparedFile::eng_xnf()));
    EXPECT_TRUE(prepared::is_present(files.dir, PreparedFile::xa(XaBank::Extra, 0)));
    for (const auto& e : std::filesystem::recursive_directory_iterator(files.dir)) {
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    }

    // Without an image only what is there can be read.
    prepared::DiscFiles no_image{files.dir, std::nullopt};
    EXPECT_EQ(*prepared::read(no_image, PreparedFile::racer(4)), *racer);
    std::filesystem::remove(files.dir / "xa/extra/000");
    EXPECT_EQ(prepared::read(no_image, PreparedFile::xa(XaBank::Extra, 0)).error(),
              "xa/extra/000 is not in " + files.dir.string() + ", and there is no disc image to make it from");

    // Errors other than a missing file are not repaired. Each names its file.
    std::filesystem::create_directories(files.dir / "racer/05");
    bool from_image = true;
    EXPECT_EQ(prepared::read(files, PreparedFile::racer(5), &from_image).error(), (files.dir / "racer/05").string() + ": Is a directory");
    EXPECT_FALSE(from_image);
    EXPECT_FALSE(prepared::is_present(files.dir, PreparedFile::racer(5)));
    std::filesystem::create_symlink(files.dir / "racer/04", files.dir / "racer/06");
    EXPECT_FALSE(prepared::is_present(files.dir, PreparedFile::racer(6)));

    prepared::DiscFiles bad_image{dir / "other", dir / "nothing.bin"};
    EXPECT_EQ(prepared::read(bad_image, PreparedFile::racer(0), &from_image).error(),
              (dir / "nothing.bin").string() + ": No such file or directory");
    EXPECT_TRUE(from_image);
}

TEST(Prepared, WritersOfTheSameFileNeverMixTheirBytes) {
    support::TempDir dir;
    std::vector<std::thread> threads;
    for (std::uint8_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::vector<std::uint8_t> bytes(100000, t);
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(prepared::write(dir.path(), PreparedFile::menu_lev(), bytes).has_value());
        });
    }
    for (auto& t : threads) t.join();
    const auto got = support::read_file(dir / "menu.lev");
    ASSERT_EQ(got.size(), 100000u);
    EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), 100000);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A folder with ENG.XNF (one music track) and every other file of the list, and a MANIFEST.
struct Folder {
    support::TempDir dir;
    prepared::DiscFiles files{dir / "disc", std::nullopt};
    prepared::Manifest recorded;
    std::string manifest;

    Folder() {
        support::XnfBuilder xnf;
        xnf.categories[0] = {{0, 0, 3}};
        const auto xnf_bytes = xnf.build();
        prepared::Tracks tracks;
        tracks[0] = {{0, 0, 3}};
        recorded.bigfile = 0x1234;
        for (const auto& f : prepared::all_files(tracks)) {
            // Contents the loaders take as theirs only where the check parses them: files of a
            // MANIFEST with hashes are compared by hash alone.
            const auto bytes = f == PreparedFile::eng_xnf() ? xnf_bytes : std::vector<std::uint8_t>(f.name().size() + 10, 7);
            support::write_file(prepared::path(files.dir, f), bytes);
            recorded.lines.push_back({f.name(), bytes.size(), prepared::content_hash(bytes)});
        }
        manifest = prepared::manifest_text(recorded);
        set_manifest(manifest);
    }
    void set_manifest(const std::string& text) { support::write_file(files.dir / "MANIFEST", text); }
};

std::string describe(const prepared::ManifestState& s) {
    if (const auto* c = std::get_if<prepared::Complete>(&s)) return c->unhashed ? "complete, unhashed" : "complete";
    if (std::holds_alternative<prepared::Absent>(s)) return "absent";
    if (auto* st = std::get_if<prepared::Stale>(&s)) return "stale: " + st->reason;
    std::string out = "missing:";
    const auto& m = std::get<prepared::Missing>(s);
    for (const auto& f : m.files) {
        out += ' ';
        out += f.name();
        for (const auto& d : m.damaged)
            if (d.file == f) out += " (" + d.why + ")";
    }
    return out;
}

TEST(Prepared, ManifestCheck) {
    Folder folder;
    const std::string& m = folder.manifest;
    const std::string head = "brumak prepared 2\nimage-size 0\nbigfile 0000000000001234\n";
    ASSERT_EQ(m.substr(0, head.size()), head);
    const std::string body = m.substr(head.size());
    auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const auto line = [&](const std::string& name) {
        const std::size_t at = m.find("\n" + name + " ") + 1;
        return m.substr(at, m.find('\n', at) - at + 1);
    };
    const std::string racer3 = line("racer/03"), hash3 = racer3.substr(racer3.rfind(' ') + 1, 16);
    // The same files as an earlier version recorded them: sizes alone.
    std::string layout1 = "brumak prepared 1\nimage-size 0\nbigfile 0000000000001234\n";
    for (const auto& l : folder.recorded.lines) layout1 += fmt::format("{} {}\n", l.name, l.size);
    const std::string layout = "stale: the manifest is of another layout";
    const std::string changed = std::string(" (") + std::string(prepared::kChangedText) + ")";
    const struct {
        const char* name;
        std::string manifest;
        std::string want;
    } cases[] = {
        {"as written", m, "complete"},
        {"CRLF lines", replace(replace(m, "2\n", "2\r\n"), racer3, racer3.substr(0, racer3.size() - 1) + "\r\n"), "complete"},
        {"plus signs", "brumak prepared +2\nimage-size +0\nbigfile +ABCDEF\n" + body, "complete"},
        {"layout 3", replace(m, "prepared 2", "prepared 3"), layout},
        {"layout -1", replace(m, "prepared 2", "prepared -1"), layout},
        {"layout overflows", replace(m, "prepared 2", "prepared 4294967298"), layout},
        {"other first line", "brumak  prepared 2\n" + m.substr(m.find('\n') + 1), layout},
        {"no second line", "brumak prepared 2\n", layout},
        {"bad image size", replace(m, "image-size 0", "image-size x"), layout},
        {"no hash line", "brumak prepared 2\nimage-size 0\n", layout},
        {"bad hash", replace(m, "bigfile 0000000000001234", "bigfile 12g4"), layout},
        {"hash too long", replace(m, "bigfile 0000000000001234", "bigfile 10000000000000000"), layout},
        {"empty line", m + "\n", layout},
        {"line without size", m + "racer/00 " + hash3 + "\n", layout},
        {"line without hash", replace(m, racer3, "racer/03 18\n"), layout},
        {"file hash too long", replace(m, hash3, hash3 + "0"), layout},
        {"size not a number", replace(m, "racer/03 18 ", "racer/03 1 8x "), layout},
        {"other size", replace(m, "racer/03 18 ", "racer/03 17 "), "missing: racer/03"},
        {"unlisted", replace(m, line("pack/00"), ""), "missing: pack/00"},
        {"first line wins", replace(m, racer3, "racer/03 5 " + hash3 + "\n" + racer3), "missing: racer/03"},
        {"two spaces", replace(m, "racer/03 18 ", "racer/03 x 18 "), "missing: racer/03"},
        {"other content", replace(m, racer3, "racer/03 18 0123456789abcdef\n"), "missing: racer/03" + changed},
        // Without hashes the files are taken by what they hold: these are not VRAM files.
        {"an earlier version's", layout1, "missing: shared.vrm (it does not parse: "},
    };
    for (const auto& c : cases) {
        folder.set_manifest(c.manifest);
        EXPECT_EQ(describe(prepared::check_manifest(folder.files)).substr(0, c.want.size()), c.want) << c.name;
    }

    // "racer/03 x 18" names a file "racer/03 x": the numbers belong to the last two spaces.
    folder.set_manifest(m + "racer/03 x 18 " + hash3 + "\n");
    EXPECT_EQ(describe(prepared::check_manifest(folder.files)), "complete");

    // Same size, other bytes: damaged, whatever file it is, except the XA audio, which its reads
    // compare.
    folder.set_manifest(m);
    support::write_file(folder.files.dir / "racer/03", std::vector<std::uint8_t>(18, 8));
    support::write_file(folder.files.dir / "xa/music/000", std::vector<std::uint8_t>(22, 8));
    EXPECT_EQ(describe(prepared::check_manifest(folder.files)), "missing: racer/03" + changed);
    std::filesystem::resize_file(folder.files.dir / "racer/03", 17);
    std::filesystem::remove(folder.files.dir / "xa/music/000");
    EXPECT_EQ(describe(prepared::check_manifest(folder.files)), "missing: racer/03 xa/music/000");

    std::filesystem::remove(folder.files.dir / "MANIFEST");
    EXPECT_EQ(describe(prepared::check_manifest(folder.files)), "absent");
    support::write_file(folder.files.dir / "MANIFEST", std::vector<std::uint8_t>{0xFF, 0xFE});
    EXPECT_EQ(describe(prepared::check_manifest(folder.files)), "absent");
    support::write_file(folder.files.dir / "MANIFEST", std::string(prepared::kMaxManifestBytes + 1, 'x'));
    EXPECT_EQ(describe(prepared::check_manifest(folder.files)), "absent");
}

TEST(Prepared, ManifestTextReadsBack) {
    prepared::Manifest m;
    m.image_size = 123456789012;
    m.bigfile = 0xfedcba9876543210;
    m.lines = {{"ENG.XNF", 10, 0x1}, {"xa/game/007", 0, 0xffffffffffffffff}, {"a name with blanks", 3, 0xabc}};
    const std::string text = prepared::manifest_text(m);
    EXPECT_EQ(text, "brumak prepared 2\nimage-size 123456789012\nbigfile fedcba9876543210\nENG.XNF 10 0000000000000001\n"
                    "xa/game/007 0 ffffffffffffffff\na name with blanks 3 0000000000000abc\n");
    const auto back = prepared::parse_manifest(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(prepared::manifest_text(*back), text);
    ASSERT_NE(back->find("a name with blanks"), nullptr);
    EXPECT_EQ(back->find("a name with blanks")->hash, 0xabcu);
    EXPECT_EQ(back->find("nothing"), nullptr);
    // An earlier version's layout reads, without hashes, and is written as it was.
    const auto old = prepared::parse_manifest("brumak prepared 1\nimage-size 0\nbigfile 0\nracer/00 18\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->layout, 1u);
    EXPECT_FALSE(old->lines.at(0).hash);
    EXPECT_EQ(prepared::manifest_text(*old), "brumak prepared 1\nimage-size 0\nbigfile 0000000000000000\nracer/00 18\n");
    // More files than a folder of prepared files can hold is no MANIFEST, however short its lines.
    std::string head = "brumak prepared 2\nimage-size 0\nbigfile 0\n";
    std::string full = head, over = head;
    for (std::size_t i = 0; i < prepared::kMaxManifestEntries; ++i) full += "f 0 0000000000000000\n";
    over = full + "f 0 0000000000000000\n";
    EXPECT_TRUE(prepared::parse_manifest(full));
    EXPECT_FALSE(prepared::parse_manifest(over));
    EXPECT_FALSE(prepared::parse_manifest(head + std::string(prepared::kMaxManifestBytes - head.size(), '\n')));
}

TEST(Prepared, ManifestCheckAgainstImageAndIndex) {
    Folder folder;
    support::write_file(folder.dir / "image.bin", std::vector<std::uint8_t>(1000, 0));
    prepared::DiscFiles with_image{folder.files.dir, folder.dir / "image.bin"};
    auto recorded = [&](const char* size) {
        std::string m = folder.manifest;
        m.replace(m.find("image-size 0"), 12, std::string("image-size ") + size);
        folder.set_manifest(m);
        return describe(prepared::check_manifest(with_image));
    };
    EXPECT_EQ(recorded("0"), "complete");  // 0: made without an image, never compared
    EXPECT_EQ(recorded("1000"), "complete");  // an image that does not open: its BIGFILE.BIG is not compared
    EXPECT_EQ(recorded("999"), "stale: the files were made from an image of 999 bytes, this one has 1000");
    with_image.image = folder.dir / "gone.bin";  // a size that cannot be read is not compared
    EXPECT_EQ(recorded("999"), "complete");

    folder.set_manifest(folder.manifest);
    support::write_file(folder.files.dir / "ENG.XNF", std::string("XINF"));
    // A recorded index that changed is made again alone; one that cannot be read at all leaves no list.
    EXPECT_EQ(describe(prepared::check_manifest(folder.files)), "missing: ENG.XNF (" + std::string(prepared::kChangedText) + ")");
    std::filesystem::remove(folder.files.dir / "ENG.XNF");
    EXPECT_EQ(describe(prepared::check_manifest(folder.files)), "stale: ENG.XNF cannot be read");
}

// The image's BIGFILE.BIG fingerprint is compared when the image is at hand: files made from
// another image of the same size are made again.
TEST(Prepared, ManifestCheckComparesTheImagesArchive) {
    support::TempDir dir;
    const auto& made = test_disc::shared_default();
    prepared::DiscFiles files{dir / "disc", made.bin};
    std::ostringstream out;
    const auto prepared = prepared::prepare(files, out);
    ASSERT_TRUE(prepared) << out.str() << prepared.error().text;
    EXPECT_TRUE(std::holds_alternative<prepared::Complete>(prepared::check_manifest(files)));
    auto m = *prepared::read_manifest(files.dir);
    ASSERT_NE(m.bigfile, 0u);
    m.bigfile ^= 1;
    support::write_file(files.dir / "MANIFEST", prepared::manifest_text(m));
    EXPECT_EQ(describe(prepared::check_manifest(files)), "stale: the files were made from another image: its BIGFILE.BIG is not this one's");
    EXPECT_EQ(describe(prepared::check_manifest({files.dir, std::nullopt})), "complete");
}

}  // namespace

namespace {

// A file changed after the preparation made it: its reads set it aside and make it again from the
// image (the XA audio, which a start does not compare, as any other), or say which file and why.
TEST(Prepared, ReadsTakeAFileOnlyAsItWasMade) {
    support::TempDir dir;
    const auto& made = test_disc::shared_default();
    prepared::DiscFiles files{dir / "disc", made.bin};
    std::ostringstream out;
    ASSERT_TRUE(prepared::prepare(files, out)) << out.str();
    const prepared::DiscFiles no_image{files.dir, std::nullopt};
    for (const PreparedFile& file : {PreparedFile::racer(3), PreparedFile::xa(XaBank::Music, 1)}) {
        SCOPED_TRACE(file.name());
        const std::filesystem::path at = prepared::path(files.dir, file);
        const auto good = support::read_file(at);
        auto changed = good;
        changed[changed.size() / 2] ^= 0x01;
        support::write_file(at, changed);
        EXPECT_EQ(prepared::read(no_image, file).error(),
                  at.string() + " is damaged: " + std::string(prepared::kChangedText) + ", and there is no disc image to make it again from");
        EXPECT_EQ(support::read_file(at), changed);
        EXPECT_EQ(prepared::read(files, file), good);
        EXPECT_EQ(support::read_file(at), good);
        EXPECT_EQ(support::read_file(prepared::set_aside_path(files.dir, file)), changed);
        EXPECT_EQ(prepared::read(no_image, file), good);
    }
}

// Without a MANIFEST and without an image, a file there that does not parse is named with why,
// and left as it is, where its hash went into the MANIFEST written.
TEST(Prepared, AFileNoManifestVouchesForAndNoImageIsNamed) {
    support::TempDir dir;
    const prepared::DiscFiles files{dir / "disc", test_disc::shared_default().bin};
    std::ostringstream out;
    ASSERT_TRUE(prepared::prepare(files, out)) << out.str();
    std::filesystem::remove(files.dir / "MANIFEST");
    const std::filesystem::path at = prepared::path(files.dir, PreparedFile::shared_vrm());
    auto changed = support::read_file(at);
    changed.resize(3);
    support::write_file(at, changed);
    const auto made = prepared::prepare({files.dir, std::nullopt}, out);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, prepared::Fault::Kind::no_image);
    EXPECT_EQ(made.error().why.rfind(at.string() + " does not parse: ", 0), 0u) << made.error().why;
    EXPECT_NE(made.error().why.find(", and there is no disc image to make it again from"), std::string::npos) << made.error().why;
    EXPECT_EQ(support::read_file(at), changed);
    EXPECT_FALSE(std::filesystem::exists(files.dir / "MANIFEST"));
}

// A file of the image that its loaders would not take makes the image another disc's, before
// anything of it is written.
TEST(Prepared, AFileOfTheImageThatDoesNotParseIsTheImagesFault) {
    support::TempDir dir;
    test_disc::Content content = test_disc::default_content();
    content.bigfile.set(260 + 5, std::vector<std::uint8_t>(300, 9));
    const auto made = test_disc::make(content, dir.path(), "odd");
    prepared::DiscFiles files{dir / "disc", made.bin};
    std::ostringstream out;
    const auto prepared = prepared::prepare(files, out);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind, prepared::Fault::Kind::other_disc);
    EXPECT_EQ(prepared.error().why.rfind("pack/05 does not parse: ", 0), 0u) << prepared.error().why;
    EXPECT_FALSE(prepared::is_present(files.dir, PreparedFile::pack(5)));
    EXPECT_FALSE(std::filesystem::exists(files.dir / "MANIFEST"));
    // A read that would make it says the same of the image.
    bool from_image = false;
    const auto read = prepared::read(files, PreparedFile::pack(5), &from_image);
    ASSERT_FALSE(read);
    EXPECT_TRUE(from_image);
    EXPECT_EQ(read.error().rfind(made.bin.string() + ": pack/05 does not parse: ", 0), 0u) << read.error();
}

}  // namespace
