// webshell_embed: compresses files with Brotli and writes them as a C++ table of
// webshell::Asset entries.
//
//   webshell_embed --name <identifier> --out <file.cpp> --dir <directory>
//   webshell_embed --name <identifier> --out <file.cpp> --base <directory> <file>...
//
// --dir takes every file under the directory (for outputs whose names are only known once
// they are built); --base takes the listed files, named relative to the directory. The table
// is reached through `std::span<const webshell::Asset> <identifier>_assets()`. The output is
// rewritten only when its text changes.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ascii.hpp"
#include "webshell/asset.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string name;
    fs::path out;
    std::optional<fs::path> dir;
    std::optional<fs::path> base;
    std::vector<fs::path> files;
};

struct Entry {
    std::string path;  // "/assets/x.js"
    std::string content_type;
    std::vector<std::uint8_t> compressed;
    std::size_t size = 0;
    std::string script_hashes;
};

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "webshell_embed: " << message << '\n';
    std::exit(1);
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(fmt::format("{} needs a value", arg));
            return argv[++i];
        };
        if (arg == "--name")
            o.name = value();
        else if (arg == "--out")
            o.out = value();
        else if (arg == "--dir")
            o.dir = fs::path(value());
        else if (arg == "--base")
            o.base = fs::path(value());
        else if (arg.starts_with("--"))
            fail(fmt::format("unknown option {}", arg));
        else
            o.files.emplace_back(std::string(arg));
    }
    const bool identifier = !o.name.empty() && !(o.name[0] >= '0' && o.name[0] <= '9') &&
                            std::ranges::all_of(o.name, [](char c) {
                                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                       (c >= '0' && c <= '9') || c == '_';
                            });
    if (!identifier || o.out.empty() || o.dir.has_value() == o.base.has_value() ||
        (o.dir && !o.files.empty())) {
        return std::nullopt;
    }
    return o;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(fmt::format("cannot read {}", path.string()));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, bool text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                               data.data(), &size, out.data())) {
        fail("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

bool is_text(std::string_view type) {
    return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml" ||
           type == "application/manifest+json";
}

// CSP sources ("'sha256-<base64>'") of the page's inline scripts, the exact text between
// <script ...> and </script> of every script element without a src attribute.
std::string inline_script_hashes(const std::vector<std::uint8_t>& page) {
    const std::string text(page.begin(), page.end());
    const std::string folded = webshell::ascii_lower(text);
    static const std::regex src_attribute(R"((^|[\s/])src(\s*=|\s|$))");
    std::string hashes;
    std::size_t pos = 0;
    while ((pos = folded.find("<script", pos)) != std::string::npos) {
        const std::size_t after_name = pos + 7;
        if (after_name < folded.size() && folded[after_name] != '>' &&
            !std::isspace(static_cast<unsigned char>(folded[after_name])) &&
            folded[after_name] != '/') {
            pos = after_name;  // <scripts> or the like
            continue;
        }
        const std::size_t tag_end = folded.find('>', after_name);
        if (tag_end == std::string::npos) break;
        const std::string attributes = folded.substr(after_name, tag_end - after_name);
        const std::size_t close = folded.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        pos = close + 8;
        if (std::regex_search(attributes, src_attribute)) continue;
        const std::string_view body(text.data() + tag_end + 1, close - tag_end - 1);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()),
                           body.size());
        char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                              sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(base64, sizeof base64, digest, sizeof digest,
                          sodium_base64_VARIANT_ORIGINAL);
        const std::string source = fmt::format("'sha256-{}'", base64);
        if (hashes.find(source) != std::string::npos) continue;
        if (!hashes.empty()) hashes += ' ';
        hashes += source;
    }
    return hashes;
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f || c == '?') {
            out += fmt::format("\\{:03o}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

Entry make_entry(const fs::path& file, const fs::path& relative) {
    Entry e;
    e.path = "/" + relative.generic_string();
    e.content_type = std::string(webshell::content_type_for_path(e.path));
    const std::vector<std::uint8_t> data = read_file(file);
    e.size = data.size();
    e.compressed = compress(data, is_text(e.content_type));
    if (e.content_type == "text/html") e.script_hashes = inline_script_hashes(data);
    return e;
}

std::string render(const std::string& name, const std::string& source,
                   const std::vector<Entry>& entries) {
    std::string out = fmt::format(
        "// Generated by webshell_embed from {}; do not edit.\n"
        "#include <cstdint>\n#include <span>\n\n#include \"webshell/asset.hpp\"\n\nnamespace {{\n",
        source);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += fmt::format("\n// {}\nconst std::uint8_t data_{}[] = {{", entries[i].path, i);
        const auto& bytes = entries[i].compressed;
        for (std::size_t j = 0; j < bytes.size(); ++j) {
            if (j % 24 == 0) out += "\n";
            out += fmt::format("{},", bytes[j]);
        }
        out += "\n};\n";
    }
    out += "\nconst webshell::Asset assets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        out += fmt::format("    {{{}, {}, data_{}, sizeof data_{}, {}, {}}},\n", cpp_string(e.path),
                           cpp_string(e.content_type), i, i, e.size, cpp_string(e.script_hashes));
    }
    out += fmt::format(
        "}};\n\n}}  // namespace\n\nstd::span<const webshell::Asset> {}_assets() {{ return assets; "
        "}}\n",
        name);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: webshell_embed --name <identifier> --out <file.cpp> "
                     "(--dir <directory> | --base <directory> <file>...)\n";
        return 2;
    }
    if (sodium_init() < 0) fail("libsodium cannot start");

    std::vector<std::pair<fs::path, fs::path>> files;  // file, path relative to the root
    std::string source;
    if (options->dir) {
        const fs::path root = *options->dir;
        std::error_code ec;
        if (!fs::is_directory(root, ec)) fail(fmt::format("{} is not a directory", root.string()));
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            if (item.is_regular_file())
                files.emplace_back(item.path(), item.path().lexically_relative(root));
        }
        source = root.filename().string();
    } else {
        for (const fs::path& f : options->files) {
            files.emplace_back(*options->base / f, f.lexically_normal());
        }
        source = options->base->filename().string();
    }
    if (files.empty()) fail("no files to embed");
    std::ranges::sort(files, {}, [](const auto& f) { return f.second.generic_string(); });

    std::vector<Entry> entries;
    for (const auto& [file, relative] : files) {
        if (relative.empty() || relative.generic_string().starts_with("..")) {
            fail(fmt::format("{} is outside the base directory", file.string()));
        }
        entries.push_back(make_entry(file, relative));
    }
    const std::string text = render(options->name, source, entries);

    std::error_code ec;
    if (fs::exists(options->out, ec)) {
        const std::vector<std::uint8_t> old = read_file(options->out);
        if (std::string_view(reinterpret_cast<const char*>(old.data()), old.size()) == text)
            return 0;
    }
    const fs::path temporary = options->out.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) fail(fmt::format("cannot write {}", temporary.string()));
    }
    fs::rename(temporary, options->out, ec);
    if (ec) fail(fmt::format("cannot write {}: {}", options->out.string(), ec.message()));
    return 0;
}
