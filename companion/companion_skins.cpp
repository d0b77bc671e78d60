// Skin catalogue: the device's built-in list of skin resources, read once from
// a JSON file (see docs/skins.md for the format):
//
//   [ null,
//     { "resType": 1, "resVersion": "1.0", "keyName": "night",
//       "localPath": "/mnt/UDISK/skins/night.png", "md5Chksum": "9e10..." } ]
//
// Array position i is catalogue id i. The file is parsed with a SAX handler
// straight into one entry table and a string arena, so a large catalogue
// costs neither a DOM nor one allocation per text. Nothing is ever freed:
// entries and texts live for the life of the process.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/boundary.h"
#include "common/device_paths.h"
#include "zel_companion.h"

namespace {

using nlohmann::json;

// Texts of the catalogue, packed into large blocks whose addresses never move.
class StringArena {
public:
    const char *Add(const std::string &text) {
        size_t need = text.size() + 1;
        if (need > left_) {
            size_t size = need > kBlockSize ? need : kBlockSize;
            blocks_.emplace_back(new char[size]);
            next_ = blocks_.back().get();
            left_ = size;
        }
        char *copy = next_;
        std::memcpy(copy, text.c_str(), need);
        next_ += need;
        left_ -= need;
        return copy;
    }

private:
    static constexpr size_t kBlockSize = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char *next_ = nullptr;
    size_t left_ = 0;
};

struct Catalogue {
    std::vector<SkinItem> items;   // one per array position
    std::vector<uint8_t> present;  // 1: items[id] is an entry
    StringArena texts;
};

enum class Member { kNone, kResType, kResVersion, kKeyName, kLocalPath, kMd5Chksum };

Member MemberByName(const std::string &name) {
    static constexpr struct {
        const char *name;
        Member member;
    } kMembers[] = {
        {"resType", Member::kResType},     {"resVersion", Member::kResVersion}, {"keyName", Member::kKeyName},
        {"localPath", Member::kLocalPath}, {"md5Chksum", Member::kMd5Chksum},
    };
    for (const auto &m : kMembers) {
        if (name.compare(m.name) == 0) return m.member;
    }
    return Member::kNone;
}

// Builds the catalogue from SAX events. The top level must be an array; an
// element that is null, not an object, or an object with a member of the
// wrong type leaves its id without an entry, so that the ids of the others
// keep their array positions. Unknown members are skipped whatever they hold.
class CatalogueBuilder : public nlohmann::json_sax<json> {
public:
    explicit CatalogueBuilder(Catalogue &cat) : cat_(cat) {}

    const std::string &error() const { return error_; }

    bool null() override {
        if (InMember()) SetText(nullptr);  // a null member: no text, or resType 0
        return Scalar();
    }
    bool boolean(bool) override { return WrongType(); }
    bool number_integer(number_integer_t v) override { return Number(v >= INT32_MIN && v <= INT32_MAX, v); }
    bool number_unsigned(number_unsigned_t v) override {
        return Number(v <= static_cast<number_unsigned_t>(INT32_MAX), static_cast<int64_t>(v));
    }
    bool number_float(number_float_t, const string_t &) override { return WrongType(); }
    bool binary(binary_t &) override { return WrongType(); }

    bool string(string_t &v) override {
        if (InMember()) {
            if (member_ == Member::kResType)
                entryBad_ = true;
            else
                SetText(cat_.texts.Add(v));
        }
        return Scalar();
    }

    bool start_object(std::size_t) override {
        if (depth_ == 0) return TopNotArray();
        if (depth_ == 1) {
            entry_ = SkinItem{0, nullptr, nullptr, nullptr, nullptr};
            entryBad_ = false;
        } else if (InMember()) {
            entryBad_ = true;
        }
        member_ = Member::kNone;
        ++depth_;
        return true;
    }
    bool key(string_t &name) override {
        if (depth_ == 2) member_ = MemberByName(name);
        return true;
    }
    bool end_object() override {
        --depth_;
        if (depth_ == 1) return AddEntry(!entryBad_);
        member_ = Member::kNone;
        return true;
    }

    bool start_array(std::size_t) override {
        if (depth_ == 1)
            entryBad_ = true;  // an array where an entry belongs
        else if (InMember())
            entryBad_ = true;
        member_ = Member::kNone;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1) return AddEntry(false);
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override {
        error_ = e.what();
        return false;
    }

private:
    // A member of an entry is being read (depth 2, the value of a known key).
    bool InMember() const { return depth_ == 2 && member_ != Member::kNone; }

    bool TopNotArray() {
        error_ = "the top level is not an array";
        return false;
    }

    // A scalar value: at the top level the file is no catalogue; at depth 1 it
    // takes an id without giving an entry; as a member's value it ends the member.
    bool Scalar() {
        if (depth_ == 0) return TopNotArray();
        if (depth_ == 1) return AddEntry(false);
        if (depth_ == 2) member_ = Member::kNone;
        return true;
    }

    // A value of a type that no known member accepts.
    bool WrongType() {
        if (InMember()) entryBad_ = true;
        return Scalar();
    }

    bool Number(bool fitsInt32, int64_t v) {
        if (InMember()) {
            if (member_ == Member::kResType && fitsInt32)
                entry_.resType = static_cast<int32_t>(v);
            else
                entryBad_ = true;
        }
        return Scalar();
    }

    void SetText(const char *text) {
        switch (member_) {
        case Member::kResVersion: entry_.resVersion = text; break;
        case Member::kKeyName: entry_.keyName = text; break;
        case Member::kLocalPath: entry_.localPath = text; break;
        case Member::kMd5Chksum: entry_.md5Chksum = text; break;
        case Member::kResType: entry_.resType = 0; break;
        case Member::kNone: break;
        }
    }

    bool AddEntry(bool present) {
        cat_.items.push_back(present ? entry_ : SkinItem{0, nullptr, nullptr, nullptr, nullptr});
        cat_.present.push_back(present);
        return true;
    }

    Catalogue &cat_;
    std::string error_;
    int depth_ = 0;
    Member member_ = Member::kNone;
    SkinItem entry_{0, nullptr, nullptr, nullptr, nullptr};
    bool entryBad_ = false;
};

bool ReadWholeFile(const std::string &path, std::string *content) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0) content->reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) content->append(buf, n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The catalogue of a missing, malformed or unreadable file. It is built in
// static storage without allocating and, like a loaded one, never destroyed.
static_assert(std::is_nothrow_default_constructible_v<Catalogue>, "the empty catalogue is built without allocating");

const Catalogue *EmptyCatalogue() noexcept {
    alignas(Catalogue) static unsigned char storage[sizeof(Catalogue)];
    static const Catalogue *const empty = ::new (storage) Catalogue;
    return empty;
}

const Catalogue *Load() noexcept {
    try {
        auto cat = std::make_unique<Catalogue>();
        const std::string path = zel::DevicePath(zel::kCompanionSkinCatalogue);
        std::string content;
        if (!ReadWholeFile(path, &content)) {
            // No file is an empty catalogue; any other failure is worth a word.
            if (errno != ENOENT)
                std::fprintf(stderr, "skins: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            return EmptyCatalogue();
        }
        CatalogueBuilder builder(*cat);
        if (!json::sax_parse(content, &builder)) {
            std::fprintf(stderr, "skins: %s is not a skin catalogue (%s); the catalogue is empty\n", path.c_str(),
                         builder.error().c_str());
            return EmptyCatalogue();
        }
        cat->items.shrink_to_fit();
        cat->present.shrink_to_fit();
        return cat.release();
    } catch (...) {
        // Out of memory while loading: the caller runs from C and gets the empty catalogue.
        std::fprintf(stderr, "skins: out of memory loading the catalogue; the catalogue is empty\n");
        return EmptyCatalogue();
    }
}

// Loaded on first use, thread-safely; never destroyed, so that entries stay
// valid even for code that runs while the process exits.
const Catalogue &TheCatalogue() {
    static const Catalogue *const cat = Load();
    return *cat;
}

}  // namespace

extern "C" {

ZEL_API uint32_t SkinsDefaultSize(void) {
    return zel::Guarded(uint32_t{0}, [] { return static_cast<uint32_t>(TheCatalogue().items.size()); });
}

ZEL_API const SkinItem *SkinsItemById(int id) {
    return zel::Guarded(static_cast<const SkinItem *>(nullptr), [id]() -> const SkinItem * {
        const Catalogue &cat = TheCatalogue();
        if (id < 0 || static_cast<size_t>(id) >= cat.items.size() || !cat.present[static_cast<size_t>(id)]) {
            return nullptr;
        }
        return &cat.items[static_cast<size_t>(id)];
    });
}

}  // extern "C"
