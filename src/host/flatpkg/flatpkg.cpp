/*
 * Reads and writes archives of Member records through libarchive, checks a package's signature
 * against a manifest of its members, and parses installer XML with expat. read_archive sends xar
 * bytes to internal::read_xar and everything else to read_with, which, like extraction, takes each
 * header through next_entry so that paths are cleaned and member kinds settled in one place.
 * write_with builds an archive wholly in memory, with the format chosen by the write_* wrapper.
 * parse_xml flattens a document into a list of elements with their depths, which
 * parse_distribution and install_location then scan in document order.
 */
#include "host/flatpkg/flatpkg.hpp"

#include "host/bounded_read.hpp"
#include "host/flatpkg/internal.hpp"
#include "host/hold.hpp"
#include "host/limits.hpp"
#include "host/unique_fd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace host::flatpkg {
namespace internal {

// Leading "./" prefixes are stripped, then empty, ".", absolute and any ".." component are
// refused, and empty and "." components are dropped: "./a//./b/" gives "a/b", while "a/../b" and
// "/a" give nothing.
std::optional<std::string> clean_path(std::string_view raw) {
  while (raw.substr(0, 2) == "./") raw.remove_prefix(2);
  if (raw.empty() || raw == "." || raw.front() == '/') return std::nullopt;
  std::string out;
  std::size_t pos = 0;
  // The loop runs to pos == size so the part after the last slash is visited even when it is
  // empty; pos = end + 1 then passes the end and stops it.
  while (pos <= raw.size()) {
    std::size_t end = raw.find('/', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(pos, end - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    pos = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// libarchive's own message for the handle is preferred; the fallback is used only when it has
// none.
std::string archive_error(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

// Headers that libarchive reads with a warning are still taken as read.
std::expected<std::optional<ArchiveEntry>, std::string> next_entry(archive* a) {
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_error(a, "unreadable archive"));
    const char* raw = archive_entry_pathname(entry);
    std::string_view name = raw ? raw : "";
    // An entry naming the archive's root carries no member and clean_path would refuse it, so it
    // is skipped rather than failing the read.
    if (name == "." || name == "./" || name.empty()) continue;
    auto path = clean_path(name);
    if (!path) return std::unexpected("archive member outside its folder: " + std::string(name));
    // The fields are set by position: the member (mode kept to its permission and special bits),
    // no shared path, and an announced size of 0 for "unknown".
    ArchiveEntry e{Member{*path, Member::Kind::File, {}, archive_entry_perm(entry) & 07777}, std::nullopt, 0};
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      e.announced_size = static_cast<std::uint64_t>(archive_entry_size(entry));
    // The hard-link test comes before the type switch, so a link entry stays Kind::File with empty
    // data and `shares` naming its target; callers copy the target's bytes. A link target that is
    // absolute or climbs with ".." is refused.
    if (const char* link = archive_entry_hardlink(entry)) {
      e.shares = clean_path(link);
      if (!e.shares) return std::unexpected("archive member links to nothing: " + e.member.path);
      return e;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        break;
      case AE_IFDIR:
        e.member.kind = Member::Kind::Directory;
        break;
      case AE_IFLNK:
        e.member.kind = Member::Kind::Symlink;
        // `data` holds the link target; an entry without one gets an empty string.
        e.member.data = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
        break;
      // Devices, FIFOs, sockets and any other type fail the whole read.
      default:
        return std::unexpected("unsupported archive member: " + e.member.path);
    }
    return e;
  }
}

// Sorting by slash count puts each folder before what it holds, since a child has one more slash
// than its folder; the sort is stable, so equal depths keep their order: ["a/b/c", "a", "a/b"]
// becomes ["a", "a/b", "a/b/c"].
void parents_first(std::vector<Member>& members) {
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return std::count(a.path.begin(), a.path.end(), '/') < std::count(b.path.begin(), b.path.end(), '/');
  });
}

}  // namespace internal

namespace {

using internal::archive_error;
using internal::clean_path;
using internal::next_entry;
using internal::parents_first;
using ReadPtr = std::unique_ptr<archive, int (*)(archive*)>;

// On the reading side cpio_gzip also enables tar, and xar is read elsewhere.
enum class Format { xar, cpio_gzip, iso9660 };

// `volume_name` is used only for ISO 9660.
std::expected<std::string, std::string> write_with(const std::vector<Member>& members, Format format,
                                                   const std::string& volume_name = {}) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  const bool xar = format == Format::xar;
  if (xar) {
    if (archive_write_set_format_xar(a.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a.get(), "no xar"));
    archive_write_set_format_option(a.get(), "xar", "compression", "none");
  } else if (format == Format::iso9660) {
    if (archive_write_set_format_iso9660(a.get()) != ARCHIVE_OK)
      return std::unexpected(archive_error(a.get(), "no ISO 9660"));
    archive_write_set_format_option(a.get(), "iso9660", "volume-id", volume_name.c_str());
  } else {
    // This is the Payload form: odc cpio passed through gzip.
    archive_write_set_format_cpio_odc(a.get());
    archive_write_add_filter_gzip(a.get());
  }
  std::string out;
  // A captureless lambda converts to the plain function pointer libarchive needs; `client` is
  // &out, and returning the full length reports every byte as taken.
  auto on_write = [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  // With 1, the final block is not padded to the block size, so `out` ends where the archive's
  // data ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &out, nullptr, on_write, nullptr, nullptr) != ARCHIVE_OK)
    return std::unexpected(archive_error(a.get(), "cannot open archive"));
  for (const Member& m : members) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    // Only cpio names get the "./" prefix; the temporary string lasts until the call returns.
    archive_entry_set_pathname(e.get(), format == Format::cpio_gzip ? ("./" + m.path).c_str() : m.path.c_str());
    // Every entry gets the same fixed modification time rather than the clock's.
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    // Directories and links are written with size 0; a file's size is set again below.
    archive_entry_set_size(e.get(), 0);
    switch (m.kind) {
      case Member::Kind::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::Kind::Directory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case Member::Kind::Symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), m.data.c_str());
        break;
    }
    // The mode is written as the member gives it, with no masking here.
    archive_entry_set_perm(e.get(), m.mode);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a.get(), "header"));
    // An empty file needs no data call; its header with size 0 is enough.
    if (m.kind == Member::Kind::File && !m.data.empty() &&
        archive_write_data(a.get(), m.data.data(), m.data.size()) < 0)
      return std::unexpected(archive_error(a.get(), "data"));
  }
  // The archive is finished only by close, which writes its last bytes (a gzip trailer, for one)
  // through on_write into `out`.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a.get(), "close"));
  return out;
}

// A small expat walk collecting the elements we care about.
struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  // The number of ancestors open when the element started: 0 for the root, 1 for its children.
  int depth = 0;
};

// Elements are listed in start-tag order; `open` holds the indices of the elements not yet closed,
// so character data goes only to the innermost one and a parent's text excludes its children's.
// The whole input is parsed in one final call.
std::expected<std::vector<XmlElement>, std::string> parse_xml(std::string_view xml) {
  struct State {
    std::vector<XmlElement> elements;
    std::vector<std::size_t> open;
  } state;
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* s = static_cast<State*>(data);
        XmlElement e;
        e.name = name;
        e.depth = static_cast<int>(s->open.size());
        for (int i = 0; attributes[i] != nullptr; i += 2) e.attributes[attributes[i]] = attributes[i + 1];
        s->open.push_back(s->elements.size());
        s->elements.push_back(std::move(e));
      },
      [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
  // Expat may deliver one run of text in several chunks, so chunks are appended, not assigned.
  XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
    auto* s = static_cast<State*>(data);
    if (!s->open.empty()) s->elements[s->open.back()].text.append(text, static_cast<std::size_t>(length));
  });
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK)
    return std::unexpected(std::string("XML error: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
  return std::move(state.elements);
}

// The characters go through unsigned char so isspace sees no negative value; "  a b \n" gives "a
// b", and an all-space string gives "".
std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Every entry of an archive libarchive reads with the given formats enabled. Entries sharing their
// data (hard links; an ISO 9660 image's empty files among them) get the data of the entry named.
std::expected<std::vector<Member>, std::string> read_with(std::string_view bytes, const std::vector<Format>& formats) {
  ReadPtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  for (Format f : formats) {
    if (f == Format::cpio_gzip) {
      archive_read_support_format_cpio(a.get());
      archive_read_support_format_tar(a.get());
    } else if (f == Format::iso9660) {
      archive_read_support_format_iso9660(a.get());
    }
  }
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(archive_error(a.get(), "unreadable archive"));
  std::vector<Member> members;
  std::map<std::string, std::size_t> by_path;
  // Compression lets a small archive stand for far more: the expansion stops at its bounds.
  host::ExpansionBudget budget;
  const auto too_large = [] { return std::unexpected(std::string(host::EXPANSION_TOO_LARGE)); };
  for (;;) {
    auto entry = next_entry(a.get());
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    // The announced size lets an oversized member fail before any of it is read; 0 means the size
    // was not given.
    if (!budget.admit_entry() || !budget.could_hold((*entry)->announced_size)) return too_large();
    Member& m = (*entry)->member;
    if ((*entry)->shares) {
      auto found = by_path.find(*(*entry)->shares);
      if (found == by_path.end()) return std::unexpected("archive member links to nothing: " + m.path);
      // A linked copy is counted again, so a member shared n times costs n times its size.
      if (!budget.admit_bytes(members[found->second].data.size())) return too_large();
      m.data = members[found->second].data;
    } else if (m.kind == Member::Kind::File) {
      char buffer[65536];
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
        if (n < 0) return std::unexpected(archive_error(a.get(), "unreadable member"));
        if (n == 0) break;
        // Each chunk is admitted before it is appended, so memory stops growing at the budget's
        // bound.
        if (!budget.admit_bytes(static_cast<std::uint64_t>(n))) return too_large();
        m.data.append(buffer, static_cast<std::size_t>(n));
      }
    }
    // A later entry with the same path takes over the mapping, so a hard link gets the most recent
    // entry of that name; both entries stay in the list.
    by_path[m.path] = members.size();
    members.push_back(std::move(m));
  }
  return members;
}

}  // namespace

std::expected<std::vector<Member>, std::string> read_archive(std::string_view bytes) {
  // Only the leading "xar!" picks the xar reader; any other input, shorter ones included, goes to
  // the cpio and tar reader.
  if (bytes.substr(0, 4) == "xar!") return internal::read_xar(bytes);
  return read_with(bytes, {Format::cpio_gzip});
}

std::expected<std::vector<Member>, std::string> read_iso9660(std::string_view bytes) {
  auto members = read_with(bytes, {Format::iso9660});
  if (members) parents_first(*members);  // whatever order the directory records gave
  return members;
}

std::expected<std::vector<Member>, std::string> read_archive_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected("cannot read " + file.string());
  auto members = read_archive_descriptor(fd.get());
  if (!members) return std::unexpected(file.string() + ": " + members.error());
  return members;
}

std::expected<std::vector<Member>, std::string> read_archive_descriptor(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  // The stat size is only a first check; the read below enforces the same limit on the bytes that
  // actually arrive.
  if (static_cast<std::uint64_t>(st.st_size) > PACKAGE_SIZE_LIMIT) return std::unexpected("larger than 512 MiB");
  // The size is read again as the bytes come, since the file may still be growing.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  // There is no deadline: the time point is the largest there is.
  auto done = host::read_pieces(fd, PACKAGE_SIZE_LIMIT, std::chrono::steady_clock::time_point::max(),
                                [&](std::string_view piece) { bytes.append(piece); });
  if (!done && done.error().kind == host::ReadStop::TooLarge) return std::unexpected("larger than 512 MiB");
  if (!done) return std::unexpected(std::string(std::strerror(done.error().error)));
  return read_archive(bytes);
}

std::expected<std::string, std::string> write_xar(const std::vector<Member>& members) {
  return write_with(members, Format::xar);
}

std::expected<std::string, std::string> write_cpio_gzip(const std::vector<Member>& members) {
  return write_with(members, Format::cpio_gzip);
}

std::expected<std::string, std::string> write_iso9660(const std::vector<Member>& members, const std::string& volume_name) {
  // ISO 9660 allows 8 levels of folders; Rock Ridge moves deeper ones aside, and libarchive's writer
  // (3.6) crashes while doing so once folders nest ISO9660_FOLDER_DEPTH_LIMIT + 1 deep. Such a tree is
  // refused here, with an error, before the library sees it.
  for (const Member& m : members) {
    const auto separators = static_cast<std::size_t>(std::count(m.path.begin(), m.path.end(), '/'));
    // A member lies within one folder per slash, and a directory adds itself: file "a/b/c" counts
    // 2, directory "a/b/c" counts 3. With the limit of 13, a directory path with 13 slashes counts
    // 14 and is refused.
    const std::size_t folders = separators + (m.kind == Member::Kind::Directory ? 1 : 0);
    if (folders > ISO9660_FOLDER_DEPTH_LIMIT)
      return std::unexpected("ISO 9660: folders nested more than " + std::to_string(ISO9660_FOLDER_DEPTH_LIMIT) +
                             " deep cannot be written: " + m.path);
  }
  return write_with(members, Format::iso9660, volume_name);
}

// The signature member and directories are left out; a link's line hashes its target. Lines are
// sorted as whole strings, which begin with the hash, and every line ends with "\n", so no members
// give "".
std::string manifest(const std::vector<Member>& members) {
  std::vector<std::string> lines;
  for (const Member& m : members) {
    if (m.path == SIGNATURE_MEMBER || m.kind == Member::Kind::Directory) continue;
    lines.push_back(codesign::sha256_hex(m.data) + (m.kind == Member::Kind::Symlink ? " L " : " F ") + m.path);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Unsigned only when no member has the signature's path; once one exists, any failure leaves
// Invalid. The manifest is rebuilt from the members given, so a change to any counted member's
// path or bytes makes it differ from the signed content.
PackageSignature check_signature(const std::vector<Member>& members) {
  PackageSignature result;
  auto found = std::find_if(members.begin(), members.end(), [](const Member& m) { return m.path == SIGNATURE_MEMBER; });
  if (found == members.end()) return result;
  result.state = SignatureState::Invalid;
  auto checked = codesign::verify_data(found->data);
  if (!checked || checked->content != manifest(members)) return result;
  result.state = SignatureState::Signed;
  result.content = std::move(*checked);
  return result;
}

std::expected<Distribution, std::string> parse_distribution(std::string_view xml) {
  auto elements = parse_xml(xml);
  if (!elements) return std::unexpected(elements.error());
  Distribution d;
  // `current` is set again after each push_back, which may move the choices, and is cleared when
  // the choice's subtree ends.
  Choice* current = nullptr;
  int choice_depth = -1;
  for (auto& e : *elements) {
    // An element no deeper than the open choice lies outside it: with a choice at depth 1, its
    // pkg-ref at depth 2 belongs to it and the next element at depth 1 ends it.
    if (current && e.depth <= choice_depth) current = nullptr;
    // Only the first title counts, trimmed.
    if (e.name == "title" && d.title.empty()) d.title = trim(e.text);
    if (e.name == "choice") {
      Choice c;
      c.id = e.attributes["id"];
      auto selected = e.attributes.find("start_selected");
      // Only the exact value "false" unselects a choice: a missing attribute, or "FALSE", leaves
      // it selected.
      c.start_selected = selected == e.attributes.end() || selected->second != "false";
      d.choices.push_back(std::move(c));
      current = &d.choices.back();
      choice_depth = e.depth;
    } else if (e.name == "pkg-ref") {
      // A pkg-ref inside a choice gives only its id. Outside one, a pkg-ref with text names a
      // package file, one leading '#' removed: <pkg-ref id="x">#x.pkg</pkg-ref> gives ("x",
      // "x.pkg").
      std::string file = trim(e.text);
      if (current) {
        current->package_refs.push_back(e.attributes["id"]);
      } else if (!file.empty()) {
        if (file.front() == '#') file.erase(0, 1);
        d.package_files.emplace_back(e.attributes["id"], file);
      }
    }
  }
  return d;
}

// The first pkg-info element at any depth decides; a missing or empty install-location gives "/".
std::expected<std::string, std::string> install_location(std::string_view package_info) {
  auto elements = parse_xml(package_info);
  if (!elements) return std::unexpected(elements.error());
  for (auto& e : *elements)
    if (e.name == "pkg-info") {
      auto it = e.attributes.find("install-location");
      return it == e.attributes.end() || it->second.empty() ? std::string("/") : it->second;
    }
  return std::unexpected("PackageInfo has no pkg-info");
}

}  // namespace host::flatpkg
