// tolk-pack: packs a built front end into the executable.
//
//   tolk-pack INPUT_DIR OUT.cpp OUT.bin SYMBOL
//
// Every file under INPUT_DIR is compressed as one brotli stream into OUT.bin;
// OUT.cpp pulls the blob in with .incbin and defines `AssetTable SYMBOL()`,
// sorted by key for binary search. Pages get the CSP hashes of their inline
// scripts. A missing or empty INPUT_DIR packs a placeholder page, so a fresh
// checkout builds before the front end has been built.
#include "base/base64.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char const* PLACEHOLDER_PAGE = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Tolk</title></head>
<body><p>The front end has not been built: run npm run build in frontend/.</p></body></html>
)";

struct Entry {
    std::string key;
    std::string bytes;
    std::string packed;
    std::string csp_hashes;
};

std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string compress(std::string const& bytes)
{
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
            reinterpret_cast<uint8_t const*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data()))) {
        std::fprintf(stderr, "tolk-pack: brotli failed\n");
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string sha256_source(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return "'sha256-" + tolk::base64_encode(std::string_view(reinterpret_cast<char const*>(digest), length)) + "'";
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The page is served with a policy that allows only the app's own scripts;
// inline ones (the pre-paint theme script) are allowed by their hash.
std::string inline_script_hashes(std::string const& page)
{
    std::string lowered = lower(page);
    std::string hashes;
    std::size_t at = 0;
    while ((at = lowered.find("<script", at)) != std::string::npos) {
        std::size_t tag_end = lowered.find('>', at);
        if (tag_end == std::string::npos)
            break;
        std::string_view tag(lowered.data() + at, tag_end - at);
        std::size_t close = lowered.find("</script", tag_end);
        if (close == std::string::npos)
            break;
        if (tag.find(" src") == std::string_view::npos) {
            std::string_view body(page.data() + tag_end + 1, close - tag_end - 1);
            if (!body.empty()) {
                if (!hashes.empty())
                    hashes += ' ';
                hashes += sha256_source(body);
            }
        }
        at = close;
    }
    return hashes;
}

std::string c_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string hex64(std::string const& text)
{
    // FNV-1a: only to make the generated source change whenever the blob does.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

void write_file(fs::path const& path, std::string const& contents)
{
    // Always written, also when unchanged: the build compares times.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
        std::fprintf(stderr, "tolk-pack: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: tolk-pack INPUT_DIR OUT.cpp OUT.bin SYMBOL\n");
        return 2;
    }
    fs::path input = argv[1];
    fs::path out_cpp = argv[2];
    fs::path out_bin = argv[3];
    std::string symbol = argv[4];

    std::vector<Entry> entries;
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
        for (auto const& item : fs::recursive_directory_iterator(input)) {
            if (!item.is_regular_file())
                continue;
            std::string key = "/" + fs::relative(item.path(), input).generic_string();
            entries.push_back({ .key = key, .bytes = read_all(item.path()) });
        }
    }
    if (entries.empty())
        entries.push_back({ .key = "/index.html", .bytes = PLACEHOLDER_PAGE });
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.key < b.key; });

    // Quality 11 is slow (about 1 MB/s); the files are independent streams.
    std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::future<void>> jobs;
    std::atomic<std::size_t> next { 0 };
    for (std::size_t w = 0; w < workers; ++w) {
        jobs.push_back(std::async(std::launch::async, [&] {
            for (std::size_t i; (i = next++) < entries.size();) {
                entries[i].packed = compress(entries[i].bytes);
                if (entries[i].key.ends_with(".html"))
                    entries[i].csp_hashes = inline_script_hashes(entries[i].bytes);
            }
        }));
    }
    for (auto& job : jobs)
        job.get();

    std::string blob;
    std::ostringstream rows;
    for (auto const& e : entries) {
        rows << "    { " << c_string(e.key) << ", " << e.bytes.size() << "u, " << blob.size() << "u, " << e.packed.size()
             << "u, " << c_string(e.csp_hashes) << " },\n";
        blob += e.packed;
    }

    std::string blob_symbol = symbol + "_blob";
    std::ostringstream cpp;
    cpp << "// Generated by tolk-pack from " << input.generic_string() << "; do not edit.\n"
        << "// blob " << hex64(blob) << ", " << entries.size() << " files\n"
        << "#include \"shell/assets.h\"\n\n"
        << "__asm__(\".section .rodata\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \"" << blob_symbol << ":\\n\"\n"
        << "        \".type " << blob_symbol << ", @object\\n\"\n"
        << "        \".incbin \\\"" << fs::absolute(out_bin).generic_string() << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".previous\\n\");\n\n"
        << "extern \"C\" unsigned char const " << blob_symbol << "[];\n\n"
        << "namespace tolk::shell {\n\n"
        << "namespace {\n"
        << "constexpr PackedFileRow ROWS[] = {\n"
        << rows.str() << "};\n"
        << "}\n\n"
        << "AssetTable " << symbol << "()\n{\n"
        << "    return { ROWS, sizeof ROWS / sizeof ROWS[0], " << blob_symbol << " };\n}\n\n"
        << "} // namespace tolk::shell\n";

    write_file(out_bin, blob);
    write_file(out_cpp, cpp.str());
    return 0;
}
