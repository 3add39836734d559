// The session table: see table.h.
#include "table.h"

#include "sessions.h"

#include <cstdlib>
#include <cstring>

enum {
    tablecrounds = 1,  // SipHash-1-3: enough for a table's keys, and cheap
    tabledrounds = 3,
};

// The table's state that the relay reads: see table.h.
session *table;
int capacity;
int opencount;
int oldest = nosession;
int newest = nosession;

// Process-wide state of the table's own, from tableopen to tableclose.
// freesessions: the free sessions, chained through older.
// slots: the sessions by their keys, open addressing over slotmask + 1
// slots (nosession in an empty one).
// seed: the hash's key, drawn for each run by the caller of tableopen.
static int freesessions = nosession;
static int *slots;
static unsigned int slotmask;
static unsigned char seed[tableseedsize];

// The 8 bytes at p as a little-endian number.
static std::uint64_t loadle(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

static std::uint64_t rotl(std::uint64_t x, int b)
{
    return x << b | x >> (64 - b);
}

// rounds SipRounds over the state v.
static void siprounds(std::uint64_t *v, int rounds)
{
    for (int r = 0; r < rounds; r++) {
        v[0] += v[1];
        v[1] = rotl(v[1], 13) ^ v[0];
        v[0] = rotl(v[0], 32);
        v[2] += v[3];
        v[3] = rotl(v[3], 16) ^ v[2];
        v[0] += v[3];
        v[3] = rotl(v[3], 21) ^ v[0];
        v[2] += v[1];
        v[1] = rotl(v[1], 17) ^ v[2];
        v[2] = rotl(v[2], 32);
    }
}

std::uint64_t siphash(const unsigned char *key, const unsigned char *data,
                      int length, int crounds, int drounds)
{
    std::uint64_t k0 = loadle(key);
    std::uint64_t k1 = loadle(key + 8);
    std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                          k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    int whole = length - length % 8;
    for (int i = 0; i < whole; i += 8) {
        std::uint64_t m = loadle(data + i);
        v[3] ^= m;
        siprounds(v, crounds);
        v[0] ^= m;
    }
    // The last block: the bytes left, and the length's low byte on top.
    std::uint64_t last = static_cast<std::uint64_t>(length & 0xff) << 56;
    for (int i = length - 1; i >= whole; i--)
        last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
    v[3] ^= last;
    siprounds(v, crounds);
    v[0] ^= last;
    v[2] ^= 0xff;
    siprounds(v, drounds);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

unsigned int slotof(const ipaddress *address, unsigned short port)
{
    // The family, the address's bytes (network order), its scope and the
    // port, each number high byte first; an IPv4 key holds its 4 bytes and
    // the port only, so that it is hashed as one block, as cheaply as
    // ever.
    unsigned char key[sessionkeysize];
    int length = 0;
    key[length++] = address->family;
    if (address->family == familyv4) {
        memcpy(key + length, address->bytes, 4);
        length += 4;
    } else {
        memcpy(key + length, address->bytes, sizeof address->bytes);
        length += static_cast<int>(sizeof address->bytes);
        for (int i = 0; i < 4; i++)
            key[length++] = static_cast<unsigned char>(address->scope >> (24 - 8 * i));
    }
    key[length++] = static_cast<unsigned char>(port >> 8);
    key[length++] = static_cast<unsigned char>(port);
    return static_cast<unsigned int>(siphash(seed, key, length, tablecrounds, tabledrounds)) &
           slotmask;
}

int findsession(const ipaddress *address, unsigned short port)
{
    for (unsigned int i = slotof(address, port);; i = (i + 1) & slotmask) {
        int s = slots[i];
        if (s == nosession)
            return nosession;
        if (table[s].port == port && sameaddress(&table[s].address, address))
            return s;
    }
}

// Puts session s into the first empty slot from its key's on.
static void addslot(int s)
{
    unsigned int i = slotof(&table[s].address, table[s].port);
    while (slots[i] != nosession)
        i = (i + 1) & slotmask;
    slots[i] = s;
}

// Takes session s out of the slots, moving back the sessions after it that
// would no longer be found past the gap.
static void removeslot(int s)
{
    unsigned int gap = slotof(&table[s].address, table[s].port);
    while (slots[gap] != s)
        gap = (gap + 1) & slotmask;
    slots[gap] = nosession;
    for (unsigned int j = (gap + 1) & slotmask; slots[j] != nosession;
         j = (j + 1) & slotmask) {
        unsigned int home = slotof(&table[slots[j]].address, table[slots[j]].port);
        // Whether home lies cyclically in (gap, j]: then it stays.
        int stays = gap < j ? (home > gap && home <= j) : (home > gap || home <= j);
        if (!stays) {
            slots[gap] = slots[j];
            slots[j] = nosession;
            gap = j;
        }
    }
}

// Takes session s out of the list by last datagram.
static void unlink(int s)
{
    if (table[s].older != nosession)
        table[table[s].older].newer = table[s].newer;
    else
        oldest = table[s].newer;
    if (table[s].newer != nosession)
        table[table[s].newer].older = table[s].older;
    else
        newest = table[s].older;
}

// Puts session s at the newest end of the list by last datagram.
static void makenewest(int s)
{
    table[s].older = newest;
    table[s].newer = nosession;
    if (newest != nosession)
        table[newest].newer = s;
    else
        oldest = s;
    newest = s;
}

int tableopen(int count, const unsigned char *key)
{
    capacity = count > 1 ? count : 1;
    // Two to four slots for each session, so that chains stay short.
    unsigned int slotcount = 1;
    while (slotcount < 2u * static_cast<unsigned int>(capacity))
        slotcount <<= 1;
    table = static_cast<session *>(calloc(static_cast<size_t>(capacity), sizeof *table));
    slots = static_cast<int *>(malloc(slotcount * sizeof *slots));
    if (table == nullptr || slots == nullptr)
        return 1;
    memcpy(seed, key, sizeof seed);
    slotmask = slotcount - 1;
    for (unsigned int i = 0; i < slotcount; i++)
        slots[i] = nosession;
    freesessions = nosession;
    for (int s = capacity - 1; s >= 0; s--) {
        table[s].sock = invalidsocket;
        table[s].older = freesessions;
        freesessions = s;
    }
    opencount = 0;
    oldest = newest = nosession;
    return 0;
}

void tableclose(void)
{
    free(table);
    free(slots);
    table = nullptr;
    slots = nullptr;
    freesessions = nosession;
}

int nextfree(void)
{
    return freesessions;
}

int takesession(const ipaddress *address, unsigned short port, long long now)
{
    int s = freesessions;
    freesessions = table[s].older;
    session *e = &table[s];
    memset(e, 0, sizeof *e);
    e->address = *address;
    e->port = port;
    e->lastms = now;
    addslot(s);
    makenewest(s);
    opencount++;
    return s;
}

void dropsession(int s)
{
    removeslot(s);
    unlink(s);
    table[s].older = freesessions;
    freesessions = s;
    opencount--;
}

void touchsession(int s, long long now)
{
    table[s].lastms = now;
    if (s != newest) {
        unlink(s);
        makenewest(s);
    }
}

int evictable(void)
{
    int s = oldest;
    for (int looked = 0; s != nosession && looked < evictionscan;
         looked++, s = table[s].newer)
        if (table[s].fromclient <= 1)
            return s;
    return oldest;
}
