// xar, read here rather than through libarchive, whose 3.6 reader hands out wrong member data: the
// header, the zlib-compressed table of contents (XML), and the heap its <data> offsets point into.
// A package in memory is read whole; a package file is read where it lies, member by member.
#include "host/flatpkg/internal.hpp"
#include "host/limits.hpp"

#include <archive_entry.h>
#include <expat.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace fs = std::filesystem;

namespace host::flatpkg {
namespace internal {
namespace {

// Folds the bytes most significant first, so the two bytes 0x00 0x1C give 28; callers pass at most
// 8 bytes, so nothing is shifted out.
std::uint64_t big_endian(std::string_view b) {
  std::uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

std::expected<std::string, std::string> inflate_bytes(std::string_view in, std::size_t expected_size) {
  // The 64 MiB cap is checked before the output buffer is allocated, so a huge size taken from the
  // table of contents never reaches the allocation.
  if (expected_size > (64u << 20)) return std::unexpected("xar member too large");
  std::string out(expected_size, '\0');
  uLongf out_size = static_cast<uLongf>(expected_size);
  // uncompress must fill the buffer to exactly the announced size: a stream that ends early leaves
  // out_size smaller, and one that needs more room fails, so both are reported as damage.
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size, reinterpret_cast<const Bytef*>(in.data()),
                 static_cast<uLong>(in.size())) != Z_OK ||
      out_size != expected_size)
    return std::unexpected("xar: damaged compressed data");
  return out;
}

std::expected<XarHeader, std::string> xar_header(std::string_view bytes) {
  if (bytes.size() < XAR_HEADER_BYTES) return std::unexpected("xar: truncated header");
  // Header size is the two bytes at offset 4, the compressed TOC length the eight at 8, the plain
  // TOC length the eight at 16. The "xar!" magic is not checked here.
  XarHeader header{big_endian(bytes.substr(4, 2)), big_endian(bytes.substr(8, 8)), big_endian(bytes.substr(16, 8))};
  // A header size below 28 would make the table of contents start inside the fixed fields just
  // read.
  if (header.header_size < XAR_HEADER_BYTES) return std::unexpected("xar: truncated table of contents");
  return header;
}

std::expected<XarMembers, std::string> xar_members(std::string_view compressed_toc, std::uint64_t plain_size) {
  auto toc = inflate_bytes(compressed_toc, plain_size);
  if (!toc) return std::unexpected(toc.error());

  struct Entry {
    std::string name, type, encoding, link;
    std::uint64_t offset = 0, length = 0, size = 0;
    unsigned mode = 0644;
  };
  struct State {
    std::vector<std::string> elements;  // the open XML elements
    std::vector<Entry> files;           // the open <file> elements
    // Finished files with their joined paths, in closing order, so a folder comes after everything
    // inside it.
    std::vector<std::pair<std::string, Entry>> done;
    // Character data since the last tag; start and end handlers clear it, so at a closing tag it
    // holds only that element's own text.
    std::string text;
  } state;
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* s = static_cast<State*>(data);
        std::string element = name;
        s->text.clear();
        if (element == "file") s->files.emplace_back();
        if (element == "encoding" && !s->files.empty())
          for (int i = 0; attributes[i] != nullptr; i += 2)
            if (std::string(attributes[i]) == "style") s->files.back().encoding = attributes[i + 1];
        s->elements.push_back(std::move(element));
      },
      [](void* data, const XML_Char*) {
        auto* s = static_cast<State*>(data);
        const std::string element = std::move(s->elements.back());
        s->elements.pop_back();
        if (s->files.empty()) return;
        // The element now on top is the one that enclosed the closing element, which decides how
        // its text is read.
        const std::string parent = s->elements.empty() ? std::string() : s->elements.back();
        Entry& e = s->files.back();
        if (element == "file") {
          std::string path;
          for (const auto& f : s->files) path += (path.empty() ? "" : "/") + f.name;
          s->done.emplace_back(path, e);
          s->files.pop_back();
        } else if (parent == "file") {
          if (element == "name") e.name = s->text;
          else if (element == "type") e.type = s->text;
          else if (element == "link") e.link = s->text;
          else if (element == "mode") e.mode = static_cast<unsigned>(std::strtoul(s->text.c_str(), nullptr, 8)) & 07777;
        } else if (parent == "data") {
          // Offsets and sizes are decimal; text that is not a number gives 0.
          std::uint64_t v = std::strtoull(s->text.c_str(), nullptr, 10);
          if (element == "offset") e.offset = v;
          else if (element == "length") e.length = v;
          else if (element == "size") e.size = v;
        }
        s->text.clear();
      });
  XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
    static_cast<State*>(data)->text.append(text, static_cast<std::size_t>(length));
  });
  // The whole inflated TOC is parsed in one final call; the int cast holds because inflate_bytes
  // caps it at 64 MiB.
  if (XML_Parse(parser.get(), toc->data(), static_cast<int>(toc->size()), 1) != XML_STATUS_OK)
    return std::unexpected("xar: damaged table of contents");

  XarMembers out;
  // Every member's announced size counts before any of it is read: a small package may not stand
  // for more than an expansion may hold.
  host::ExpansionBudget budget;
  for (auto& [raw_path, e] : state.done) {
    // Folders and links count as entries only; a file counts its plain size, so a 1 KiB gzip
    // member announcing 1 GiB stops the read here.
    if (!budget.admit_entry() || !budget.admit_bytes(e.type == "file" ? e.size : 0))
      return std::unexpected(std::string("xar: ") + host::EXPANSION_TOO_LARGE);
    auto path = clean_path(raw_path);
    // A name with a slash would make a path that cannot be told apart from a genuinely nested
    // member, so it is refused like a climbing path.
    if (!path || e.name.find('/') != std::string::npos) return std::unexpected("xar: member outside its folder: " + raw_path);
    Member m;
    m.path = *path;
    m.mode = e.mode;
    PackageFile::Span span;
    if (e.type == "directory") {
      m.kind = Member::Kind::Directory;
    } else if (e.type == "symlink") {
      m.kind = Member::Kind::Symlink;
      m.data = e.link;
    } else if (e.type == "file") {
      // A gzip-encoded member has stored length and plain size apart; a plain one has both equal
      // to its length. Folders and links keep an empty span.
      if (e.encoding == "application/x-gzip") span = {e.offset, e.length, e.size, true};
      else if (e.encoding.empty() || e.encoding == "application/octet-stream") span = {e.offset, e.length, e.length, false};
      else return std::unexpected("xar: unsupported encoding " + e.encoding);
    } else {
      return std::unexpected("xar: unsupported member type " + e.type);
    }
    out.members.push_back(std::move(m));
    out.spans.push_back(span);
  }
  // Parents were recorded after their children; keep the archive's natural order (parents first),
  // each member with its span.
  std::vector<std::size_t> order(out.members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Depth is the count of slashes, so "a" is 0 and "a/b" is 1.
  auto depth = [&](std::size_t i) { return std::count(out.members[i].path.begin(), out.members[i].path.end(), '/'); };
  // Sorting indices rather than members keeps each span at its member's position; stability keeps
  // siblings in recorded order: done order "a/b", "a/c", "a" becomes "a", "a/b", "a/c".
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth(a) < depth(b); });
  XarMembers sorted;
  for (std::size_t i : order) {
    sorted.members.push_back(std::move(out.members[i]));
    sorted.spans.push_back(out.spans[i]);
  }
  return sorted;
}

std::expected<std::vector<Member>, std::string> read_xar(std::string_view bytes) {
  auto header = xar_header(bytes);
  if (!header) return std::unexpected(header.error());
  // Written as subtractions so a huge header field cannot wrap around the sum and pass.
  if (header->header_size > bytes.size() || header->toc_compressed > bytes.size() - header->header_size)
    return std::unexpected("xar: truncated table of contents");
  auto listed = xar_members(bytes.substr(header->header_size, header->toc_compressed), header->toc_plain);
  if (!listed) return std::unexpected(listed.error());
  // Span offsets are relative to this heap, which begins right after the compressed TOC.
  const std::string_view heap = bytes.substr(header->header_size + header->toc_compressed);
  for (std::size_t i = 0; i < listed->members.size(); ++i) {
    Member& m = listed->members[i];
    if (m.kind != Member::Kind::File) continue;
    const PackageFile::Span& span = listed->spans[i];
    // Same overflow-free bounds check as above, per file member; folders and links have no heap
    // bytes.
    if (span.offset > heap.size() || span.length > heap.size() - span.offset) return std::unexpected("xar: truncated heap");
    const std::string_view stored = heap.substr(span.offset, span.length);
    if (!span.zlib) {
      m.data.assign(stored);
    } else {
      // Inflated to the size the TOC announced, which inflate_bytes insists on exactly.
      auto plain = inflate_bytes(stored, span.size);
      if (!plain) return std::unexpected(plain.error());
      m.data = std::move(*plain);
    }
  }
  return std::move(listed->members);
}

}  // namespace internal

namespace {

// 128 KiB: the size of each positional read and of each inflated piece.
constexpr std::size_t PIECE = 1 << 17;

// A file member's bytes, read by position from the package and inflated when stored compressed,
// one piece at a time through buffers of a fixed size.
class MemberReader {
 public:
  // `start` is the member's absolute position in the file; end_ marks where its stored bytes stop.
  // The output buffer exists only for compressed members.
  MemberReader(int fd, std::uint64_t start, const PackageFile::Span& span)
      : fd_(fd), position_(start), end_(start + span.length), span_(span), in_(PIECE), out_(span.zlib ? PIECE : 0) {
    if (span_.zlib) {
      zlib_ = std::make_unique<z_stream>();
      // make_unique value-initialises the stream, so zlib uses its default allocator; when init
      // fails, ready_ false makes next() report damage and the destructor skip inflateEnd.
      ready_ = inflateInit(zlib_.get()) == Z_OK;
    }
  }
  // Copying is refused because the z_stream owns inflate state that would be ended twice.
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;
  ~MemberReader() {
    if (zlib_ && ready_) inflateEnd(zlib_.get());
  }

  // The next piece of the member's plain bytes; empty at its end.
  std::expected<std::string_view, std::string> next() {
    // Stored members are handed out piece by piece straight from the read buffer.
    if (!span_.zlib) return read_stored();
    if (!ready_) return std::unexpected(std::string("xar: damaged compressed data"));
    for (;;) {
      // New input is read only once zlib has consumed the last piece, so the buffer in_ is never
      // overwritten while zlib still points into it.
      if (zlib_->avail_in == 0 && !finished_) {
        auto stored = read_stored();
        if (!stored) return stored;
        zlib_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored->data()));
        zlib_->avail_in = static_cast<uInt>(stored->size());
      }
      if (finished_) {
        // A finished stream must have produced exactly the announced size, with no stored bytes
        // left unread or unconsumed; trailing data counts as damage.
        if (produced_ != span_.size || zlib_->avail_in != 0 || position_ != end_)
          return std::unexpected(std::string("xar: damaged compressed data"));
        return std::string_view();
      }
      zlib_->next_out = reinterpret_cast<Bytef*>(out_.data());
      zlib_->avail_out = static_cast<uInt>(out_.size());
      const int r = inflate(zlib_.get(), Z_NO_FLUSH);
      // The bytes inflate wrote this round; the returned view stays valid only until the next call
      // overwrites out_.
      const std::size_t n = out_.size() - zlib_->avail_out;
      if (r == Z_STREAM_END) finished_ = true;
      else if (r != Z_OK && !(r == Z_BUF_ERROR && n > 0)) return std::unexpected(std::string("xar: damaged compressed data"));
      produced_ += n;
      if (produced_ > span_.size) return std::unexpected(std::string("xar: damaged compressed data"));
      if (n > 0) return std::string_view(out_.data(), n);
      // No output, no input left and nothing more in the span: the stream was cut short, and
      // looping again would never finish.
      if (!finished_ && zlib_->avail_in == 0 && position_ == end_)
        return std::unexpected(std::string("xar: damaged compressed data"));
    }
  }

 private:
  std::expected<std::string_view, std::string> read_stored() {
    for (;;) {
      if (position_ == end_) return std::string_view();
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), end_ - position_));
      // pread reads by position without moving the descriptor's offset, so readers sharing one
      // descriptor do not disturb each other.
      const ssize_t n = ::pread(fd_, in_.data(), wanted, static_cast<off_t>(position_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
      // Zero bytes before end_ means the file is shorter than the span claims.
      if (n == 0) return std::unexpected(std::string("xar: truncated heap"));
      position_ += static_cast<std::uint64_t>(n);
      return std::string_view(in_.data(), static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::uint64_t position_, end_;
  PackageFile::Span span_;
  std::vector<char> in_, out_;
  std::unique_ptr<z_stream> zlib_;
  bool ready_ = true;
  bool finished_ = false;
  std::uint64_t produced_ = 0;
};

// Reads all `length` bytes or fails; callers bound the length first (28 for the header, TOC_LIMIT
// for the TOC) before the string is allocated.
std::expected<std::string, std::string> read_exactly(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("xar: truncated table of contents"));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The largest signature read: a CMS signature with its chain is a few KiB.
constexpr std::uint64_t SIGNATURE_LIMIT = 1u << 20;

// The largest table of contents read: far beyond any package's (a few KiB per thousand members).
constexpr std::uint64_t TOC_LIMIT = 16u << 20;

}  // namespace

std::expected<PackageFile, std::string> PackageFile::open(const fs::path& file) {
  // O_NONBLOCK keeps opening a FIFO or device from waiting; from_descriptor then refuses anything
  // that is not a regular file. This descriptor closes on return, the package keeping its own
  // duplicate.
  host::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected("cannot read " + file.string());
  auto package = from_descriptor(fd.get());
  if (!package) return std::unexpected(file.string() + ": " + package.error());
  return package;
}

std::expected<PackageFile, std::string> PackageFile::from_descriptor(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > PACKAGE_SIZE_LIMIT) return std::unexpected("larger than 512 MiB");
  PackageFile package;
  package.fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!package.fd_) return std::unexpected(std::string(std::strerror(errno)));
  // A file shorter than 28 bytes is read whole and then fails either the magic check or the
  // header's size check.
  auto first = read_exactly(fd, 0, std::min<std::uint64_t>(size, internal::XAR_HEADER_BYTES));
  if (!first) return std::unexpected(first.error());
  if (first->substr(0, 4) != "xar!") return std::unexpected("not a flat package");
  auto header = internal::xar_header(*first);
  if (!header) return std::unexpected(header.error());
  if (header->header_size > size || header->toc_compressed > size - header->header_size ||
      header->toc_compressed > TOC_LIMIT)
    return std::unexpected("xar: truncated table of contents");
  auto toc = read_exactly(fd, header->header_size, header->toc_compressed);
  if (!toc) return std::unexpected(toc.error());
  auto listed = internal::xar_members(*toc, header->toc_plain);
  if (!listed) return std::unexpected(listed.error());
  const std::uint64_t heap_start = header->header_size + header->toc_compressed;
  const std::uint64_t heap = size - heap_start;
  for (std::size_t i = 0; i < listed->members.size(); ++i) {
    PackageFile::Span& span = listed->spans[i];
    if (listed->members[i].kind != Member::Kind::File) continue;
    if (span.offset > heap || span.length > heap - span.offset) return std::unexpected("xar: truncated heap");
    // After this, spans hold file positions, which MemberReader reads directly.
    span.offset += heap_start;  // from here on a position in the file
  }
  package.members_ = std::move(listed->members);
  package.spans_ = std::move(listed->spans);
  return package;
}

const Member* PackageFile::find(std::string_view path) const {
  // Linear search by exact path; the first match wins.
  auto found = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.path == path; });
  return found == members_.end() ? nullptr : &*found;
}

std::expected<void, std::string> PackageFile::stream(const Member& member, const ByteSink& sink) const {
  // A member is found by its address within members_, not by its path, so only a reference taken
  // from this package's own members passes.
  const auto index = static_cast<std::size_t>(&member - members_.data());
  if (index >= members_.size() || member.kind != Member::Kind::File) return std::unexpected("not a file member: " + member.path);
  MemberReader reader(fd_.get(), spans_[index].offset, spans_[index]);
  for (;;) {
    auto piece = reader.next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return {};
    // A sink answering false stops the stream and is reported as a failed write.
    if (!sink(*piece)) return std::unexpected("cannot write " + member.path);
  }
}

std::expected<std::string, std::string> PackageFile::read(const Member& member, std::uint64_t limit) const {
  const auto index = static_cast<std::size_t>(&member - members_.data());
  // The limit is judged against the announced plain size before any byte is read or allocated.
  if (index < members_.size() && spans_[index].size > limit) return std::unexpected(member.path + " is too large");
  std::string bytes;
  auto done = stream(member, [&](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return bytes;
}

std::expected<void, std::string> PackageFile::extract_member(const Member& member, int into) const {
  const auto index = static_cast<std::size_t>(&member - members_.data());
  if (index >= members_.size() || member.kind != Member::Kind::File) return std::unexpected("not a file member: " + member.path);
  // Bundles the reader with its last error so the libarchive callback can report the reader's own
  // message.
  struct Client {
    MemberReader reader;
    std::string error;
  } client{MemberReader(fd_.get(), spans_[index].offset, spans_[index]), {}};
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_cpio(a.get());
  archive_read_support_format_tar(a.get());
  // An empty piece returns 0, which libarchive takes as the end; -1 signals the error stored in
  // the client.
  auto on_read = [](archive*, void* data, const void** buffer) -> la_ssize_t {
    auto* c = static_cast<Client*>(data);
    auto piece = c->reader.next();
    if (!piece) {
      c->error = piece.error();
      return -1;
    }
    *buffer = piece->data();
    return static_cast<la_ssize_t>(piece->size());
  };
  if (archive_read_open(a.get(), &client, nullptr, on_read, nullptr) != ARCHIVE_OK)
    return std::unexpected(client.error.empty() ? internal::archive_error(a.get(), "unreadable archive") : client.error);
  auto done = internal::extract_archive(a.get(), into);
  if (!done && !client.error.empty()) return std::unexpected(client.error);
  return done;
}

std::optional<codesign::SignedContent> signature_content(const PackageFile& package) {
  const Member* signature = package.find(SIGNATURE_MEMBER);
  if (signature == nullptr || signature->kind != Member::Kind::File) return std::nullopt;
  auto bytes = package.read(*signature, SIGNATURE_LIMIT);
  if (!bytes) return std::nullopt;
  // Only the signature's own CMS check is done here; whether the members match it is left to the
  // caller.
  auto checked = codesign::verify_data(*bytes);
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

PackageSignature check_signature(const PackageFile& package) {
  PackageSignature result;
  // No signature member leaves the default-constructed result; from here on any failure leaves it
  // Invalid.
  if (package.find(SIGNATURE_MEMBER) == nullptr) return result;
  result.state = SignatureState::Invalid;
  auto checked = signature_content(package);
  if (!checked) return result;
  // The manifest of the members as they are in the file: each hashed through one buffer.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<std::string> lines;
  for (const Member& m : package.members()) {
    if (m.path == SIGNATURE_MEMBER || m.kind == Member::Kind::Directory) continue;
    std::string digest;
    if (m.kind == Member::Kind::Symlink) {
      // A link is hashed by its target text, not by what it points to.
      digest = codesign::sha256_hex(m.data);
    } else {
      if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return result;
      // Files are hashed as their plain bytes, streamed through one reused context, so no member
      // is held whole in memory.
      auto hashed = package.stream(m, [&](std::string_view piece) {
        return EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
      });
      unsigned char raw[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (!hashed || EVP_DigestFinal_ex(context.get(), raw, &length) != 1) return result;
      static constexpr char HEX[] = "0123456789abcdef";
      for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xA7 gives "a7".
        digest.push_back(HEX[raw[i] >> 4]);
        digest.push_back(HEX[raw[i] & 15]);
      }
    }
    // Each line reads "<sha256 hex> F <path>" for a file or " L " for a link.
    lines.push_back(digest + (m.kind == Member::Kind::Symlink ? " L " : " F ") + m.path);
  }
  // Sorted lines, each ending in a newline, must equal the signed content byte for byte; any
  // extra, missing or changed member fails.
  std::sort(lines.begin(), lines.end());
  std::string manifest;
  for (const auto& line : lines) manifest += line + "\n";
  if (checked->content != manifest) return result;
  result.state = SignatureState::Signed;
  result.content = std::move(*checked);
  return result;
}

}  // namespace host::flatpkg
