// soak: the load tool of the soak run. One process plays the relay's client,
// its primary and its secondary, on three sockets served by one poll loop:
//   soak LABEL COUNT LOCAL PRIMARY SECONDARY PID [NAME=VALUE...]
// sends COUNT datagrams to the relay on 127.0.0.1:LOCAL, acts as the primary
// on 127.0.0.1:PRIMARY (answers every datagram at once with one of the same
// length) and as the secondary on 127.0.0.1:SECONDARY (counts what comes),
// and reads the memory of the relay process PID (one the caller started).
// Knobs: window=64 (datagrams sent but not yet answered), bytes=65536 (their
// payload bytes), empty=1000 (one datagram in this many is empty; 0: none),
// limit=600 (seconds the run may take), stall=5 (seconds without any
// datagram that end it), tolerance=64 (kB the relay may grow).
//
// Every datagram but the empty ones has a header (magic, checksum, sequence
// number, reference) and a payload derived from its sequence number, so each
// receiver tells lost, corrupted, duplicated and reordered datagrams apart.
// Requests carry the client's sequence numbers; answers carry the primary's
// own and refer to the request they answer. Sizes are pseudo-random, from
// the header size to 2048 bytes, a function of the sequence number.
// Prints a Markdown report on standard output, progress on standard error.
// Exit status: 0 when nothing was lost, corrupted or duplicated, the run
// ended by itself and the relay grew by at most the tolerance; 1 otherwise;
// 2 on a usage error. All traffic goes to 127.0.0.1; the run is bounded in
// count and time.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loadtools.h"

enum {
    headersize = stampsize + 8,  // the stamp (its word: the checksum), reference
    maxsoaksize = 2048,         // the longest datagram of the run
    maxcount = 1 << 25,         // datagrams of one run, also bitmap bits
    maxlisted = 5,              // missing datagrams named per direction
    maxwindow = 1024,           // the largest window, also the send-time ring
    recvbatch = 256,            // datagrams taken from one socket per wake
    pollms = 10,                // longest poll, so the checks run often
    giveupms = 2000,            // an unanswered request leaves the window
    lingerquietms = 200,        // after the last answer: quiet this long
    lingermaxms = 2000,         // after the last answer: at most this long
    progressms = 5000,          // interval of the progress lines
    alivems = 1000,             // interval of the relay process checks
    labelsize = 64,             // the pass label
    endingsize = 64,            // the text of how the run ended
    statusline = 256,           // a line of /proc/PID/status
    pathsize = 64,              // a path under /proc
    maxwatched = 16,            // sockets whose drops are reported
    maxfds = 256,               // descriptors of the relay looked at
    udpline = 512,              // a line of /proc/net/udp or /proc/net/snmp
    snmpfields = 4,             // system UDP counters reported
    maxsnmpfields = 32,         // fields of the Udp lines of /proc/net/snmp
};

// The system's UDP counters reported, as named in /proc/net/snmp.
static const char *const snmpnames[snmpfields] = {"InDatagrams", "InErrors",
                                                  "RcvbufErrors", "NoPorts"};

const std::uint32_t requestmagic = 0x51534744u;  // "DGSQ"
const std::uint32_t answermagic = 0x52534744u;   // "DGSR"
const std::uint64_t sizesalt = 0x736f616b73697a65ull;

// Settings of the run, from the command line.
static char label[labelsize];
static std::uint64_t count;
static int localport, primaryport, secondaryport, relaypid;
static int window = 64;
// The relay reads the primary's answers on a socket with the system's
// default receive buffer (about 208 kB on Linux, where a datagram of 2048
// bytes takes 4352): 64 kB of payload fits in it whatever the sizes, even
// when every unanswered request's answer waits there at once.
static long windowbytes = 65536;
static long emptyevery = 1000;
static long limitseconds = 600;
static long stallseconds = 5;
static long tolerancekb = 64;

// Counts of one direction: datagrams with a header (the intact ones
// tallied by sequence number), and empty ones.
struct direction {
    std::uint64_t sent;
    tally intact;
    std::uint64_t corrupted;    // bad magic, checksum, length or content
    std::uint64_t emptysent;
    std::uint64_t emptyreceived;
};

static direction toprimary, tosecondary, toclient;

// Bitmaps by sequence number: requests seen by the primary and the
// secondary, answers seen by the client, requests answered.
static unsigned char seenprimary[maxcount / 8 + 1];
static unsigned char seensecondary[maxcount / 8 + 1];
static unsigned char seenclient[maxcount / 8 + 1];
static unsigned char answered[maxcount / 8 + 1];
// The request each answer refers to, by the answer's sequence number.
static std::uint32_t answerrefs[maxcount];
static std::uint64_t answerseq;

// The window: requests oldest..next-1 that are not answered are
// outstanding; their send times, by sequence number modulo maxwindow.
static std::uint64_t nextseq = 1;
static std::uint64_t oldest = 1;
static int outstanding;
static long outstandingbytes;
static std::int64_t sentns[maxwindow];
static std::uint64_t givenup;
static std::uint64_t senderrors, receiveerrors;
static std::uint64_t payloadbytes;

static const char usagetext[] =
    "usage: soak LABEL COUNT LOCAL PRIMARY SECONDARY PID [NAME=VALUE...]\n"
    "       names: window bytes empty limit stall tolerance\n";

// Sets the knob named in "NAME=VALUE" or exits through usage.
static void parseknob(const char *text)
{
    const char *equal = strchr(text, '=');
    if (equal == nullptr)
        usage("knob must be NAME=VALUE");
    size_t length = static_cast<size_t>(equal - text);
    const char *value = equal + 1;
    if (length == 6 && strncmp(text, "window", length) == 0)
        window = static_cast<int>(parsenumber(value, 1, maxwindow));
    else if (length == 5 && strncmp(text, "bytes", length) == 0)
        windowbytes = parsenumber(value, maxsoaksize, 1L << 30);
    else if (length == 5 && strncmp(text, "empty", length) == 0)
        emptyevery = parsenumber(value, 0, 1L << 30);
    else if (length == 5 && strncmp(text, "limit", length) == 0)
        limitseconds = parsenumber(value, 1, 86400);
    else if (length == 5 && strncmp(text, "stall", length) == 0)
        stallseconds = parsenumber(value, 1, 3600);
    else if (length == 9 && strncmp(text, "tolerance", length) == 0)
        tolerancekb = parsenumber(value, 0, 1L << 20);
    else
        usage("unknown knob");
}

// The splitmix64 step: a well-mixed 64-bit value of x.
static std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The length of request seq: 0 for one in emptyevery, else headersize to
// maxsoaksize.
static int sizefor(std::uint64_t seq)
{
    std::uint64_t h = mix(seq ^ sizesalt);
    if (emptyevery > 0 && h % static_cast<std::uint64_t>(emptyevery) == 0)
        return 0;
    return headersize + static_cast<int>((h >> 20) % (maxsoaksize - headersize + 1));
}

// FNV-1a (32 bits) of length bytes.
static std::uint32_t fnv1a(const unsigned char *data, int length)
{
    std::uint32_t h = 2166136261u;
    for (int i = 0; i < length; i++) {
        h ^= data[i];
        h *= 16777619u;
    }
    return h;
}

// Writes the payload of datagram seq of the kind magic, bytes headersize to
// length, into buffer: a xorshift stream seeded by both.
static void fillpayload(unsigned char *buffer, int length, std::uint32_t magic,
                        std::uint64_t seq)
{
    std::uint64_t x = mix(seq * 2 + (magic == answermagic));
    for (int i = headersize; i < length; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        int n = length - i < 8 ? length - i : 8;
        memcpy(buffer + i, &x, static_cast<size_t>(n));
    }
}

// Writes a datagram of length bytes (at least headersize) into buffer: the
// header, the payload, then the checksum of all after the checksum field.
static void makedatagram(unsigned char *buffer, int length, std::uint32_t magic,
                         std::uint64_t seq, std::uint64_t ref)
{
    putstamp(buffer, magic, 0, seq);
    memcpy(buffer + stampsize, &ref, 8);
    fillpayload(buffer, length, magic, seq);
    std::uint32_t sum = fnv1a(buffer + 8, length - 8);
    memcpy(buffer + 4, &sum, 4);
}

// Checks a received datagram of length bytes against the one it claims to
// be; stores its sequence number and reference. Returns 1 when it is intact.
static int checkdatagram(const unsigned char *data, int length, std::uint32_t magic,
                         std::uint64_t *seq, std::uint64_t *ref)
{
    static unsigned char expected[maxsoaksize];
    std::uint32_t sum;
    if (length < headersize || length > maxsoaksize ||
        !getstamp(data, length, magic, &sum, seq))
        return 0;
    memcpy(ref, data + stampsize, 8);
    if (sum != fnv1a(data + 8, length - 8) || *seq == 0 || *seq > maxcount)
        return 0;
    if (magic == requestmagic &&
        (*seq >= nextseq || *ref != 0 || length != sizefor(*seq)))
        return 0;
    if (magic == answermagic && *ref != 0 &&
        (*ref >= nextseq || length != sizefor(*ref)))
        return 0;
    fillpayload(expected, length, magic, *seq);
    return memcmp(expected + headersize, data + headersize,
                  static_cast<size_t>(length - headersize)) == 0;
}

// The value in kB of a "Name:" line of /proc/PID/status of the relay, or -1.
static long relaystatus(const char *name)
{
    char path[pathsize];
    snprintf(path, sizeof path, "/proc/%d/status", relaypid);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    char line[statusline];
    long value = -1;
    size_t length = strlen(name);
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, name, length) == 0) {
            value = strtol(line + length, nullptr, 10);
            break;
        }
    fclose(f);
    return value;
}

// 1 while the relay process exists and is not a zombie.
static int relayalive(void)
{
    char path[pathsize];
    snprintf(path, sizeof path, "/proc/%d/status", relaypid);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return 0;
    char line[statusline];
    int alive = 1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "State:", 6) == 0) {
            alive = strchr(line, 'Z') == nullptr && strchr(line, 'X') == nullptr;
            break;
        }
    fclose(f);
    return alive;
}

// A socket whose receive-buffer drops are reported: the tool's own (named)
// and the relay's (named after its ports), found by inode in /proc/net/udp.
struct watched {
    unsigned long inode;
    const char *name;
    int localport;
    int remoteport;
    long drops;
};

static watched watchedsockets[maxwatched];
static int watchedcount;

// Adds the socket with inode to the watched sockets under name.
static void watchsocket(unsigned long inode, const char *name)
{
    if (watchedcount == maxwatched)
        return;
    watched *w = &watchedsockets[watchedcount++];
    w->inode = inode;
    w->name = name;
    w->localport = -1;
    w->remoteport = -1;
    w->drops = -1;
}

// Adds the tool's socket s under name.
static void watchown(int s, const char *name)
{
    struct stat st;
    if (fstat(s, &st) == 0)
        watchsocket(static_cast<unsigned long>(st.st_ino), name);
}

// Adds the relay's sockets, from the links of its first maxfds descriptors.
static void watchrelay(void)
{
    for (int fd = 0; fd < maxfds; fd++) {
        char path[pathsize];
        char link[pathsize];
        snprintf(path, sizeof path, "/proc/%d/fd/%d", relaypid, fd);
        ssize_t n = readlink(path, link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        if (strncmp(link, "socket:[", 8) == 0)
            watchsocket(strtoul(link + 8, nullptr, 10), nullptr);
    }
}

// Reads the ports and drops of the watched sockets from /proc/net/udp, and
// names the relay's sockets after their ports.
static void readdrops(void)
{
    FILE *f = fopen("/proc/net/udp", "r");
    if (f == nullptr)
        return;
    char line[udpline];
    while (fgets(line, sizeof line, f) != nullptr) {
        // Fields: sl local remote st queues timer retransmits uid timeout
        // inode ref pointer drops.
        char *field[13];
        int fields = 0;
        char *save = nullptr;
        for (char *t = strtok_r(line, " \n", &save); t != nullptr && fields < 13;
             t = strtok_r(nullptr, " \n", &save))
            field[fields++] = t;
        if (fields < 13 || strchr(field[1], ':') == nullptr ||
            strchr(field[2], ':') == nullptr)
            continue;
        unsigned long inode = strtoul(field[9], nullptr, 10);
        for (int i = 0; i < watchedcount; i++) {
            watched *w = &watchedsockets[i];
            if (w->inode != inode)
                continue;
            w->localport = static_cast<int>(strtol(strchr(field[1], ':') + 1, nullptr, 16));
            w->remoteport = static_cast<int>(strtol(strchr(field[2], ':') + 1, nullptr, 16));
            w->drops = strtol(field[12], nullptr, 10);
            if (w->name != nullptr)
                continue;
            if (w->localport == localport)
                w->name = "relay, client port";
            else if (w->remoteport == primaryport)
                w->name = "relay, to the primary";
            else if (w->remoteport == secondaryport)
                w->name = "relay, to the secondary";
            else
                w->name = "relay, other";
        }
    }
    fclose(f);
}

// Reads the system's UDP counters named in snmpnames into values (-1: not
// found) from the two Udp lines of /proc/net/snmp.
static void readsnmp(long long *values)
{
    for (int i = 0; i < snmpfields; i++)
        values[i] = -1;
    FILE *f = fopen("/proc/net/snmp", "r");
    if (f == nullptr)
        return;
    char names[udpline];
    char line[udpline];
    names[0] = '\0';
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "Udp:", 4) != 0)
            continue;
        if (names[0] == '\0') {
            memcpy(names, line, sizeof names);
            continue;
        }
        // The second Udp line: the values, in the order of the names.
        char *name[maxsnmpfields];
        char *value[maxsnmpfields];
        int fields = 0;
        char *save1 = nullptr;
        char *save2 = nullptr;
        char *n = strtok_r(names, " \n", &save1);
        char *v = strtok_r(line, " \n", &save2);
        while (n != nullptr && v != nullptr && fields < maxsnmpfields) {
            name[fields] = n;
            value[fields++] = v;
            n = strtok_r(nullptr, " \n", &save1);
            v = strtok_r(nullptr, " \n", &save2);
        }
        for (int i = 0; i < snmpfields; i++)
            for (int k = 0; k < fields; k++)
                if (strcmp(name[k], snmpnames[i]) == 0)
                    values[i] = strtoll(value[k], nullptr, 10);
        break;
    }
    fclose(f);
}

// Sends the next request on the client socket s; returns 0, or 1 when the
// socket took nothing (the request is sent again later).
static int sendnext(int s, std::int64_t now)
{
    static unsigned char buffer[maxsoaksize];
    int length = sizefor(nextseq);
    if (length > 0)
        makedatagram(buffer, length, requestmagic, nextseq, 0);
    if (send(s, buffer, static_cast<size_t>(length), 0) != length) {
        senderrors++;
        return 1;
    }
    if (length == 0) {
        toprimary.emptysent++;
        tosecondary.emptysent++;
    } else {
        toprimary.sent++;
        tosecondary.sent++;
        payloadbytes += static_cast<std::uint64_t>(length);
        outstanding++;
        outstandingbytes += length;
        sentns[nextseq % maxwindow] = now;
    }
    nextseq++;
    return 0;
}

// 1 when the window takes the next request.
static int windowopen(void)
{
    if (nextseq > count || nextseq - oldest >= maxwindow)
        return 0;
    int length = sizefor(nextseq);
    return outstanding < window &&
           (outstanding == 0 || outstandingbytes + length <= windowbytes);
}

// Moves the window's start past answered and empty requests, and gives up
// the oldest outstanding ones that have waited giveupms.
static void advancewindow(std::int64_t now)
{
    while (oldest < nextseq) {
        int length = sizefor(oldest);
        int done = length == 0 || (answered[oldest / 8] & (1u << (oldest % 8)));
        if (!done && now - sentns[oldest % maxwindow] > giveupms * 1000000LL) {
            givenup++;
            outstanding--;
            outstandingbytes -= length;
            done = 1;
        }
        if (!done)
            return;
        oldest++;
    }
}

// The primary: answers each pending datagram on s at once with one of the
// same length (an empty one with an empty one). Returns the count taken.
static int serveprimary(int s)
{
    static unsigned char data[maxsoaksize + 1];
    static unsigned char answer[maxsoaksize];
    int taken = 0;
    for (; taken < recvbatch; taken++) {
        struct sockaddr_in from;
        socklen_t fromlength = sizeof from;
        ssize_t n = recvfrom(s, data, sizeof data, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &fromlength);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                receiveerrors++;
            break;
        }
        int length = static_cast<int>(n);
        int answerlength = length;
        if (length == 0) {
            toprimary.emptyreceived++;
            toclient.emptysent++;
        } else {
            std::uint64_t seq = 0, ref = 0;
            int intact = checkdatagram(data, length, requestmagic, &seq, &ref);
            if (intact)
                tallyseq(&toprimary.intact, seenprimary, seq);
            else
                toprimary.corrupted++;
            // A request too short for a header, or one past the bitmaps,
            // gets no answer; a corrupted one an answer that refers to none.
            if (length < headersize || length > maxsoaksize || answerseq + 1 >= maxcount)
                continue;
            makedatagram(answer, length, answermagic, ++answerseq, intact ? seq : 0);
            answerrefs[answerseq] = static_cast<std::uint32_t>(intact ? seq : 0);
            toclient.sent++;
        }
        if (sendto(s, answer, static_cast<size_t>(answerlength), 0,
                   reinterpret_cast<struct sockaddr *>(&from), fromlength) != answerlength)
            senderrors++;
    }
    return taken;
}

// The secondary: counts each pending datagram on s. Returns the count taken.
static int servesecondary(int s)
{
    static unsigned char data[maxsoaksize + 1];
    int taken = 0;
    for (; taken < recvbatch; taken++) {
        ssize_t n = recv(s, data, sizeof data, MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                receiveerrors++;
            break;
        }
        std::uint64_t seq = 0, ref = 0;
        if (n == 0)
            tosecondary.emptyreceived++;
        else if (checkdatagram(data, static_cast<int>(n), requestmagic, &seq, &ref))
            tallyseq(&tosecondary.intact, seensecondary, seq);
        else
            tosecondary.corrupted++;
    }
    return taken;
}

// The client's receiving side: counts each pending answer on s and closes
// the window slot of the request it answers. Returns the count taken.
static int serveclient(int s)
{
    static unsigned char data[maxsoaksize + 1];
    int taken = 0;
    for (; taken < recvbatch; taken++) {
        ssize_t n = recv(s, data, sizeof data, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno != EINTR)
                receiveerrors++;  // a refusal: the relay's port is closed
            continue;
        }
        std::uint64_t seq = 0, ref = 0;
        if (n == 0) {
            toclient.emptyreceived++;
            continue;
        }
        if (!checkdatagram(data, static_cast<int>(n), answermagic, &seq, &ref)) {
            toclient.corrupted++;
            continue;
        }
        tallyseq(&toclient.intact, seenclient, seq);
        unsigned char bit = static_cast<unsigned char>(1u << (ref % 8));
        if (ref == 0 || (answered[ref / 8] & bit))
            continue;
        answered[ref / 8] |= bit;
        if (ref >= oldest) {
            outstanding--;
            outstandingbytes -= sizefor(ref);
        }
    }
    return taken;
}

// Lost datagrams of a direction: sent but never received intact.
static std::uint64_t lost(std::uint64_t sent, std::uint64_t received)
{
    return sent > received ? sent - received : 0;
}

// Prints one table row for the numbered datagrams of d.
static void printrow(const char *name, const direction *d)
{
    printf("| %s | %llu | %llu | %llu | %llu | %llu | %llu |\n", name,
           static_cast<unsigned long long>(d->sent),
           static_cast<unsigned long long>(d->intact.received),
           static_cast<unsigned long long>(lost(d->sent, d->intact.received)),
           static_cast<unsigned long long>(d->corrupted),
           static_cast<unsigned long long>(d->intact.duplicated),
           static_cast<unsigned long long>(d->intact.reordered));
}

// Prints one table row for the empty datagrams of d (no sequence number:
// more received than sent counts as duplicated).
static void printemptyrow(const char *name, const direction *d)
{
    printf("| %s, empty | %llu | %llu | %llu | - | %llu | - |\n", name,
           static_cast<unsigned long long>(d->emptysent),
           static_cast<unsigned long long>(d->emptyreceived),
           static_cast<unsigned long long>(lost(d->emptysent, d->emptyreceived)),
           static_cast<unsigned long long>(lost(d->emptyreceived, d->emptysent)));
}

// Names the first maxlisted requests below nextseq missing from bitmap, on
// one line after name; returns 1 if it printed one.
static int listmissingrequests(const char *name, const unsigned char *bitmap)
{
    int listed = 0;
    for (std::uint64_t seq = 1; seq < nextseq && listed < maxlisted; seq++)
        if (sizefor(seq) > 0 && !(bitmap[seq / 8] & (1u << (seq % 8)))) {
            printf("%s request %llu (%d bytes)", listed == 0 ? name : ",",
                   static_cast<unsigned long long>(seq), sizefor(seq));
            listed++;
        }
    if (listed > 0)
        printf("\n");
    return listed > 0;
}

// Names the first maxlisted answers that never reached the client, on one
// line; returns 1 if it printed one.
static int listmissinganswers(void)
{
    int listed = 0;
    for (std::uint64_t seq = 1; seq <= answerseq && listed < maxlisted; seq++)
        if (!(seenclient[seq / 8] & (1u << (seq % 8)))) {
            std::uint64_t ref = answerrefs[seq];
            printf("%s answer %llu (to request %llu, %d bytes)",
                   listed == 0 ? "- first missing, primary to client:" : ",",
                   static_cast<unsigned long long>(seq),
                   static_cast<unsigned long long>(ref), ref != 0 ? sizefor(ref) : -1);
            listed++;
        }
    if (listed > 0)
        printf("\n");
    return listed > 0;
}

// 1 when d lost, corrupted or duplicated anything.
static int faulty(const direction *d)
{
    return d->intact.received != d->sent || d->corrupted != 0 || d->intact.duplicated != 0 ||
           d->emptyreceived != d->emptysent;
}

// Runs the soak and prints the report; returns the exit status.
int main(int argc, char **argv)
{
    starttool("soak", usagetext);
    if (argc < 7)
        usage("too few arguments");
    if (strlen(argv[1]) >= labelsize)
        usage("label too long");
    snprintf(label, sizeof label, "%s", argv[1]);
    count = static_cast<std::uint64_t>(parsenumber(argv[2], 1, maxcount - 1));
    localport = static_cast<int>(parsenumber(argv[3], 1, 65535));
    primaryport = static_cast<int>(parsenumber(argv[4], 1, 65535));
    secondaryport = static_cast<int>(parsenumber(argv[5], 1, 65535));
    relaypid = static_cast<int>(parsenumber(argv[6], 2, 1 << 30));
    for (int i = 7; i < argc; i++)
        parseknob(argv[i]);

    int client = opensocket(0, 0);
    connectto(client, localport);
    int primary = opensocket(primaryport, 0);
    int secondary = opensocket(secondaryport, 0);
    struct pollfd fds[3];
    fds[0].fd = client;
    fds[1].fd = primary;
    fds[2].fd = secondary;

    long long snmpstart[snmpfields];
    long long snmpend[snmpfields];
    readsnmp(snmpstart);
    std::int64_t start = nowns();
    std::int64_t lastdatagram = start;
    std::int64_t lastprogress = start;
    std::int64_t lastalive = start;
    std::int64_t lingerstart = 0;
    long rssstart = -1;
    char ending[endingsize] = "finished";
    for (;;) {
        std::int64_t now = nowns();
        if (lingerstart == 0 && nextseq > count && outstanding == 0)
            lingerstart = now;
        if (lingerstart != 0 && (now - lastdatagram > lingerquietms * 1000000LL ||
                                 now - lingerstart > lingermaxms * 1000000LL))
            break;
        if (now - start > limitseconds * 1000000000LL) {
            snprintf(ending, sizeof ending, "time limit of %ld s reached", limitseconds);
            break;
        }
        if (lingerstart == 0 && now - lastdatagram > stallseconds * 1000000000LL) {
            snprintf(ending, sizeof ending, "stalled: no datagram for %ld s", stallseconds);
            break;
        }
        if (now - lastalive > alivems * 1000000LL) {
            lastalive = now;
            if (!relayalive()) {
                snprintf(ending, sizeof ending, "the relay process ended");
                break;
            }
        }
        if (now - lastprogress > progressms * 1000000LL) {
            lastprogress = now;
            fprintf(stderr, "soak %s: %.1f s, %llu of %llu sent, VmRSS %ld kB\n", label,
                    static_cast<double>(now - start) / 1e9,
                    static_cast<unsigned long long>(nextseq - 1),
                    static_cast<unsigned long long>(count), relaystatus("VmRSS:"));
        }
        advancewindow(now);
        int burst = 0;
        while (burst < window && windowopen() && sendnext(client, now) == 0)
            burst++;
        for (int i = 0; i < 3; i++) {
            fds[i].events = POLLIN;
            fds[i].revents = 0;
        }
        int ready = poll(fds, 3, burst == window ? 0 : pollms);
        if (ready <= 0)
            continue;
        int taken = 0;
        if (fds[1].revents != 0)
            taken += serveprimary(primary);
        if (fds[2].revents != 0)
            taken += servesecondary(secondary);
        if (fds[0].revents != 0) {
            int answers = serveclient(client);
            taken += answers;
            if (answers > 0 && rssstart < 0)
                rssstart = relaystatus("VmRSS:");
        }
        if (taken > 0)
            lastdatagram = nowns();
    }
    double seconds = static_cast<double>(nowns() - start) / 1e9;
    watchown(client, "tool, client");
    watchown(primary, "tool, primary");
    watchown(secondary, "tool, secondary");
    watchrelay();
    readdrops();
    readsnmp(snmpend);
    long rssend = relaystatus("VmRSS:");
    long hwm = relaystatus("VmHWM:");
    long growth = rssstart >= 0 && rssend >= 0 ? rssend - rssstart : 0;
    int memoryok = rssstart >= 0 && rssend >= 0 && growth <= tolerancekb;
    int ok = strcmp(ending, "finished") == 0 && memoryok && !faulty(&toprimary) &&
             !faulty(&tosecondary) && !faulty(&toclient);

    std::uint64_t sent = nextseq - 1;
    printf("### %s\n\n", label);
    printf("Result: **%s** (%s). %llu datagrams sent of %llu (%llu with a sequence "
           "number, %llu empty), %.1f MB of payload, in %.1f s (%.0f datagrams per "
           "second); window: at most %d datagrams and %ld bytes unanswered.\n\n",
           ok ? "pass" : "FAIL", ending, static_cast<unsigned long long>(sent),
           static_cast<unsigned long long>(count),
           static_cast<unsigned long long>(toprimary.sent),
           static_cast<unsigned long long>(toprimary.emptysent),
           static_cast<double>(payloadbytes) / 1e6, seconds,
           seconds > 0 ? static_cast<double>(sent) / seconds : 0, window, windowbytes);
    printf("| direction | sent | received | lost | corrupted | duplicated | reordered |\n");
    printf("|---|---|---|---|---|---|---|\n");
    printrow("client to primary", &toprimary);
    printrow("client to secondary", &tosecondary);
    printrow("primary to client", &toclient);
    printemptyrow("client to primary", &toprimary);
    printemptyrow("client to secondary", &tosecondary);
    printemptyrow("primary to client", &toclient);
    printf("\n");
    int listed = listmissingrequests("- first missing, client to primary:", seenprimary);
    listed |= listmissingrequests("- first missing, client to secondary:", seensecondary);
    listed |= listmissinganswers();
    printf("%s| relay memory | kB |\n|---|---|\n", listed ? "\n" : "");
    printf("| VmRSS after the first answer | %ld |\n", rssstart);
    printf("| VmRSS at the end | %ld |\n", rssend);
    printf("| growth (at most %ld) | %ld |\n", tolerancekb, growth);
    printf("| VmHWM (peak) | %ld |\n\n", hwm);
    printf("Datagrams dropped for a full receive buffer, per socket (/proc/net/udp):\n\n");
    printf("| socket | local port | remote port | drops |\n|---|---|---|---|\n");
    for (int i = 0; i < watchedcount; i++) {
        const watched *w = &watchedsockets[i];
        if (w->drops >= 0)
            printf("| %s | %d | %d | %ld |\n", w->name, w->localport, w->remoteport,
                   w->drops);
    }
    printf("\n");
    printf("The system's UDP counters over the run (/proc/net/snmp; they count all "
           "UDP traffic of the machine's network namespace, this run's own being 5 "
           "receptions per datagram sent):");
    for (int i = 0; i < snmpfields; i++)
        if (snmpstart[i] >= 0 && snmpend[i] >= 0)
            printf("%s %s +%lld", i == 0 ? "" : ",", snmpnames[i],
                   snmpend[i] - snmpstart[i]);
    printf(".\n\n");
    printf("Requests given up after %d ms unanswered: %llu; failed sends: %llu; "
           "failed receives: %llu.\n\n",
           giveupms, static_cast<unsigned long long>(givenup),
           static_cast<unsigned long long>(senderrors),
           static_cast<unsigned long long>(receiveerrors));
    close(client);
    close(primary);
    close(secondary);
    return ok ? 0 : 1;
}
