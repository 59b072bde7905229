/*
 * Loads a usb.ids-style text file into five chained hash tables and answers name look-ups from
 * them. parse reads the file line by line, and parse_line dispatches on each line's leading
 * characters; parse_state remembers the latest vendor, or class and subclass, so that indented
 * lines attach to them. Each entry is one zero-filled block holding its ids and name text, linked
 * at the head of its bucket and recorded in a pool list, so names_free releases every block by
 * walking the pool, then clears the tables. Insertion and look-up share one key builder and one
 * match lambda per table, bucketed by hashnum.
 */
#include "derovored/usbip/backend/linux/names.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "derovored/usbip/spdlog_wrapper.h"

namespace {

// Every entry starts with `next` and ends with its NUL-terminated name,
// stored in the same allocation.
struct vendor {
    vendor* next;
    u_int16_t vendorid;
    // new_entry sizes the block as sizeof(Entry) plus the text length plus one, and copies the NUL
    // with the text.
    char name[];
};

// Keyed by vendor and product together; a product line attaches to the vendor line above it in the
// file.
struct product {
    product* next;
    u_int16_t vendorid, productid;
    char name[];
};

struct class_entry {
    class_entry* next;
    u_int8_t classid;
    char name[];
};

// Filled from one-tab lines that follow a class line.
struct subclass {
    subclass* next;
    u_int8_t classid, subclassid;
    char name[];
};

// Filled from two-tab lines under a subclass line, which itself sits under a class line.
struct protocol {
    protocol* next;
    u_int8_t classid, subclassid, protocolid;
    char name[];
};

// Chains every entry allocation so names_free needs no walk of the tables.
struct pool {
    pool* next;
    // The entry block itself; the pool node is a separate allocation, so each entry costs two
    // frees.
    void* mem;
};

// Must stay a power of two: hashnum masks with HASHSZ - 1, so 16 yields buckets 0..15.
const int HASHSZ = 16;

// Namespace-scope arrays start all null, so a look-up before names_init finds nothing.
vendor* vendors[HASHSZ];
product* products[HASHSZ];
class_entry* classes[HASHSZ];
subclass* subclasses[HASHSZ];
protocol* protocols[HASHSZ];
// Newest allocation first; null when nothing is loaded.
pool* pool_head;

// A zero-filled block recorded in the pool, or null.
void* my_malloc(size_t size) {
    // The pool node comes first; if the entry block then fails, the node is freed so no
    // half-recorded entry remains.
    auto* p = static_cast<pool*>(std::calloc(1, sizeof(pool)));
    if (p == nullptr) {
        return nullptr;
    }
    // Zeroed, so next and every id stay zero until new_entry fills them.
    void* mem = std::calloc(1, size);
    if (mem == nullptr) {
        std::free(p);
        return nullptr;
    }
    p->mem = mem;
    p->next = pool_head;
    pool_head = p;
    return mem;
}

template <typename Entry, typename Match>
Entry* find_entry(Entry* const* table, unsigned int key, Match match) {
    // Only the key's bucket is walked; match compares the full ids because different keys share a
    // bucket.
    for (Entry* e = table[hashnum(key)]; e != nullptr; e = e->next) {
        if (match(*e)) {
            return e;
        }
    }
    return nullptr;
}

template <typename Entry, typename Match>
const char* find_name(Entry* const* table, unsigned int key, Match match) {
    const Entry* e = find_entry(table, key, match);
    return e != nullptr ? e->name : nullptr;
}

// 0 once stored at the head of its bucket; -1 for a duplicate or no memory.
template <typename Entry, typename Match, typename Fill>
int new_entry(Entry** table, unsigned int key, const char* name, Match match, Fill fill) {
    // The duplicate test runs before allocating, so the first name for an id wins; the caller logs
    // the -1.
    if (find_entry(table, key, match) != nullptr) {
        return -1;
    }
    const size_t len = std::strlen(name);
    // For the name "Foo", len is 3 and the block is sizeof(Entry) + 4, room for the text and its
    // NUL.
    auto* e = static_cast<Entry*>(my_malloc(sizeof(Entry) + len + 1));
    if (e == nullptr) {
        return -1;
    }
    std::memcpy(e->name, name, len + 1);
    fill(*e);
    // The same key and hash that find_entry uses, so an inserted entry is found again.
    const unsigned int h = hashnum(key);
    e->next = table[h];
    table[h] = e;
    return 0;
}

// Key and match of each table, shared by the inserters and the look-ups.
unsigned int vendor_key(u_int16_t vendorid) {
    return vendorid;
}

auto vendor_match(u_int16_t vendorid) {
    return [=](const vendor& v) { return v.vendorid == vendorid; };
}

unsigned int product_key(u_int16_t vendorid, u_int16_t productid) {
    // Vendor in the high 16 bits, product in the low 16: vendor 0x1234, product 0x5678 give
    // 0x12345678.
    return static_cast<unsigned int>(vendorid) << 16 | productid;
}

auto product_match(u_int16_t vendorid, u_int16_t productid) {
    return [=](const product& p) { return p.vendorid == vendorid && p.productid == productid; };
}

unsigned int class_key(u_int8_t classid) {
    return classid;
}

auto class_match(u_int8_t classid) {
    return [=](const class_entry& c) { return c.classid == classid; };
}

unsigned int subclass_key(u_int8_t classid, u_int8_t subclassid) {
    // Class in bits 8-15, subclass in bits 0-7: class 0x08, subclass 0x06 give 0x0806.
    return static_cast<unsigned int>(classid) << 8 | subclassid;
}

auto subclass_match(u_int8_t classid, u_int8_t subclassid) {
    return [=](const subclass& s) { return s.classid == classid && s.subclassid == subclassid; };
}

unsigned int protocol_key(u_int8_t classid, u_int8_t subclassid, u_int8_t protocolid) {
    // Class, subclass and protocol in bits 16-23, 8-15 and 0-7: 0x08, 0x06, 0x50 give 0x080650.
    return static_cast<unsigned int>(classid) << 16 | static_cast<unsigned int>(subclassid) << 8 |
           protocolid;
}

auto protocol_match(u_int8_t classid, u_int8_t subclassid, u_int8_t protocolid) {
    return [=](const protocol& p) {
        return p.classid == classid && p.subclassid == subclassid && p.protocolid == protocolid;
    };
}

int new_vendor(const char* name, u_int16_t vendorid) {
    return new_entry(vendors, vendor_key(vendorid), name, vendor_match(vendorid),
                     [&](vendor& v) { v.vendorid = vendorid; });
}

int new_product(const char* name, u_int16_t vendorid, u_int16_t productid) {
    return new_entry(products, product_key(vendorid, productid), name,
                     product_match(vendorid, productid), [&](product& p) {
                         p.vendorid = vendorid;
                         p.productid = productid;
                     });
}

int new_class(const char* name, u_int8_t classid) {
    return new_entry(classes, class_key(classid), name, class_match(classid),
                     [&](class_entry& c) { c.classid = classid; });
}

int new_subclass(const char* name, u_int8_t classid, u_int8_t subclassid) {
    return new_entry(subclasses, subclass_key(classid, subclassid), name,
                     subclass_match(classid, subclassid), [&](subclass& s) {
                         s.classid = classid;
                         s.subclassid = subclassid;
                     });
}

int new_protocol(const char* name, u_int8_t classid, u_int8_t subclassid, u_int8_t protocolid) {
    return new_entry(protocols, protocol_key(classid, subclassid, protocolid), name,
                     protocol_match(classid, subclassid, protocolid), [&](protocol& p) {
                         p.classid = classid;
                         p.subclassid = subclassid;
                         p.protocolid = protocolid;
                     });
}

// <ctype.h> wants the value of an unsigned char: bytes above 0x7f stay defined.
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_xdigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

char* skip_space(char* cp) {
    // Stops at the NUL, which isspace does not count, so the pointer never passes the string's
    // end.
    while (is_space(*cp)) {
        cp++;
    }
    return cp;
}

bool starts_with(const char* line, const char* prefix) {
    // Compares only strlen(prefix) characters, so "VT" matches any line starting with those two
    // letters.
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// Two letters followed by white space.
bool starts_with_word(const char* line, const char* word) {
    const size_t len = std::strlen(word);
    // line[len] is read only after len characters matched, so it is at most the NUL, which is not
    // white space; "HCC" works the same way with three letters.
    return std::strncmp(line, word, len) == 0 && is_space(line[len]);
}

// Lines of sections that are not stored and change no state.
bool is_ignored_section(const char* line) {
    // Tested in parse_line before the hex-digit case: "BIAS" and "AT" start with hex digits and
    // would otherwise be read as vendor lines.
    return starts_with(line, "PHYSDES ") || starts_with(line, "PHY ") ||
           starts_with(line, "BIAS ") || starts_with(line, "R ") || starts_with(line, "HID ") ||
           starts_with(line, "VT") || starts_with_word(line, "AT") || starts_with_word(line, "HCC");
}

// A hexadecimal number at `cp` (the caller has checked its first digit) and
// the name after it. False when no name follows.
bool read_spec(char* cp, u_int32_t* num, char** name) {
    char* end = nullptr;
    *num = static_cast<u_int32_t>(std::strtoul(cp, &end, 16));
    *name = skip_space(end);
    // False when only white space follows the number, as in a bare "C 08".
    return **name != '\0';
}

// -1 means no such section is open; otherwise the id from the latest header line.
struct parse_state {
    unsigned int linectr = 0;
    int lastvendor = -1;
    int lastclass = -1;
    int lastsubclass = -1;
    // lasthut and lastlang only ever hold 1, as an open-section marker.
    int lasthut = -1;
    int lastlang = -1;

    // linectr is left alone, so line numbers keep counting across sections.
    void reset() { lastvendor = lastclass = lastsubclass = lasthut = lastlang = -1; }
};

void parse_class(parse_state& st, char* line) {
    // Skips the "C" and space that parse_line matched, then any further blanks before the id.
    char* cp = skip_space(line + 2);
    u_int32_t u = 0;
    char* name = nullptr;
    // The digit is checked here because parse_line only matched "C ", unlike vendor lines where it
    // tested the first character.
    if (!is_xdigit(*cp) || !read_spec(cp, &u, &name)) {
        log_err("Invalid class spec at line %u", st.linectr);
        return;
    }
    // Even a duplicate reopens the class below, so its subclass lines still attach to it.
    if (new_class(name, static_cast<u_int8_t>(u)) != 0) {
        log_err("Duplicate class spec at line %u class %04x %s", st.linectr, u, name);
    }
    // Clears any open vendor, so the one-tab lines that follow are read as subclasses, not
    // products.
    st.reset();
    st.lastclass = static_cast<int>(u);
}

void parse_vendor(parse_state& st, char* line) {
    u_int32_t u = 0;
    char* name = nullptr;
    if (!read_spec(line, &u, &name)) {
        log_err("Invalid vendor spec at line %u", st.linectr);
        return;
    }
    if (new_vendor(name, static_cast<u_int16_t>(u)) != 0) {
        log_err("Duplicate vendor spec at line %u vendor %04x %s", st.linectr, u, name);
    }
    st.reset();
    st.lastvendor = static_cast<int>(u);
}

void parse_product_or_subclass(parse_state& st, char* line) {
    u_int32_t u = 0;
    char* name = nullptr;
    // Skips the tab; strtoul reads the hex id after it.
    if (!read_spec(line + 1, &u, &name)) {
        log_err("Invalid product/subclass spec at line %u", st.linectr);
        return;
    }
    // A vendor and a class are never both open, since each header resets the other.
    if (st.lastvendor != -1) {
        if (new_product(name, static_cast<u_int16_t>(st.lastvendor), static_cast<u_int16_t>(u)) !=
            0) {
            log_err("Duplicate product spec at line %u product %04x:%04x %s", st.linectr,
                    static_cast<unsigned int>(st.lastvendor), u, name);
        }
        return;
    }
    if (st.lastclass != -1) {
        if (new_subclass(name, static_cast<u_int8_t>(st.lastclass), static_cast<u_int8_t>(u)) !=
            0) {
            log_err("Duplicate subclass spec at line %u class %02x:%02x %s", st.linectr,
                    static_cast<unsigned int>(st.lastclass), u, name);
        }
        // Set even after a duplicate, so protocol lines below attach to this subclass.
        st.lastsubclass = static_cast<int>(u);
        return;
    }
    if (st.lasthut != -1 || st.lastlang != -1) {
        return; // nothing under the HUT and L sections is kept
    }
    log_err("Product/Subclass spec without prior Vendor/Class spec at line %u", st.linectr);
}

void parse_protocol(parse_state& st, char* line) {
    u_int32_t u = 0;
    char* name = nullptr;
    // Skips both tabs before the hex id.
    if (!read_spec(line + 2, &u, &name)) {
        log_err("Invalid protocol spec at line %u", st.linectr);
        return;
    }
    // Every vendor, class, L or HUT line clears lastsubclass, so a protocol needs a subclass line
    // within the current class.
    if (st.lastclass == -1 || st.lastsubclass == -1) {
        log_err("Protocol spec without prior Class and Subclass spec at line %u", st.linectr);
        return;
    }
    if (new_protocol(name, static_cast<u_int8_t>(st.lastclass),
                     static_cast<u_int8_t>(st.lastsubclass), static_cast<u_int8_t>(u)) != 0) {
        log_err("Duplicate protocol spec at line %u class %02x:%02x:%02x %s", st.linectr,
                static_cast<unsigned int>(st.lastclass), static_cast<unsigned int>(st.lastsubclass),
                u, name);
    }
}

void parse_line(parse_state& st, char* line) {
    // Cuts at the first CR, then at the first LF, so both Unix and DOS line ends go before
    // matching.
    line[std::strcspn(line, "\r")] = '\0';
    line[std::strcspn(line, "\n")] = '\0';

    // Blank and comment lines leave the open section unchanged.
    if (line[0] == '\0' || line[0] == '#') {
        return;
    }
    if (is_ignored_section(line)) {
        return;
    }
    // L and HUT only open a section whose indented lines parse_product_or_subclass skips.
    if (starts_with(line, "L ")) {
        st.reset();
        st.lastlang = 1;
        return;
    }
    if (starts_with(line, "HUT ")) {
        st.reset();
        st.lasthut = 1;
        return;
    }
    // Tested before the hex-digit case because "C" is itself a hex digit and the line would be
    // read as a vendor.
    if (starts_with(line, "C ")) {
        parse_class(st, line);
        return;
    }
    if (is_xdigit(line[0])) {
        parse_vendor(st, line);
        return;
    }
    // One tab then a hex digit: a product under a vendor, or a subclass under a class.
    if (line[0] == '\t' && is_xdigit(line[1])) {
        parse_product_or_subclass(st, line);
        return;
    }
    // A two-tab line fails the test above, since a tab is not a hex digit.
    if (line[0] == '\t' && line[1] == '\t' && is_xdigit(line[2])) {
        parse_protocol(st, line);
        return;
    }
    log_err("Unknown line at line %u", st.linectr);
}

// Longer lines come in pieces of 511 characters, each counted as a line.
void parse(FILE* f) {
    char buf[512];
    parse_state st;
    while (std::fgets(buf, sizeof(buf), f) != nullptr) {
        // Counted before parsing, so the first line is reported as 1.
        st.linectr++;
        parse_line(st, buf);
    }
}

} // namespace

// For each set bit from 31 down to 4, flips the bit three places lower, then keeps the low four
// bits; a flipped bit is itself tested further down. Key 0x10 sets bit 4, which flips bit 1 to
// give 0x12, bucket 2.
unsigned int hashnum(unsigned int num) {
    unsigned int mask1 = 0x80000000U;
    unsigned int mask2 = 0x10000000U;
    for (; mask1 >= 0x10; mask1 >>= 1, mask2 >>= 1) {
        if (num & mask1) {
            num ^= mask2;
        }
    }
    return num & (HASHSZ - 1);
}

int names_init(const char* n) {
    if (n == nullptr) {
        return EINVAL;
    }
    FILE* f = std::fopen(n, "r");
    if (f == nullptr) {
        // fopen's errno is returned as it stands; the tables are untouched.
        return errno;
    }
    // Bad lines are logged one by one but never fail the call. A second call without names_free
    // adds to the tables, and any id already loaded is rejected as a duplicate.
    parse(f);
    std::fclose(f);
    return 0;
}

void names_free(void) {
    // Frees through the pool rather than the tables; no look-up may run meanwhile.
    pool* p = pool_head;
    while (p != nullptr) {
        pool* next = p->next;
        std::free(p->mem);
        std::free(p);
        p = next;
    }
    pool_head = nullptr;
    // Without clearing, the buckets would keep pointers to freed entries for later look-ups and
    // names_init calls to follow.
    std::memset(vendors, 0, sizeof(vendors));
    std::memset(products, 0, sizeof(products));
    std::memset(classes, 0, sizeof(classes));
    std::memset(subclasses, 0, sizeof(subclasses));
    std::memset(protocols, 0, sizeof(protocols));
}

// Null when the id is unknown or nothing has been loaded.
const char* names_vendor(u_int16_t vendorid) {
    return find_name(vendors, vendor_key(vendorid), vendor_match(vendorid));
}

const char* names_product(u_int16_t vendorid, u_int16_t productid) {
    return find_name(products, product_key(vendorid, productid),
                     product_match(vendorid, productid));
}

const char* names_class(u_int8_t classid) {
    return find_name(classes, class_key(classid), class_match(classid));
}

const char* names_subclass(u_int8_t classid, u_int8_t subclassid) {
    return find_name(subclasses, subclass_key(classid, subclassid),
                     subclass_match(classid, subclassid));
}

const char* names_protocol(u_int8_t classid, u_int8_t subclassid, u_int8_t protocolid) {
    return find_name(protocols, protocol_key(classid, subclassid, protocolid),
                     protocol_match(classid, subclassid, protocolid));
}
