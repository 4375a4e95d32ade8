// Mailbox synchronisation over the real mail library: messages arrive in, are read from,
// flagged in and deleted from Maildirs as the input says, and the agent polls between the
// steps (ReadMailboxChanges: the library's quick test, its change list, the agent's walk of
// it, the confirmation). After every poll each line's counters (text, voice, fax) are what
// its Maildir holds waiting, and the agent knows exactly the waiting messages of all boxes.
//
// Input: one byte per step: bits 0-1 the mailbox (the third has a line the exchange lacks),
// bits 2-4 the message (m0..m7), bits 5-7 the action; an action byte of 7 polls, and the
// input's end polls too. A flag action takes its flags from the next byte. A message that
// arrives where a deleted one was gets a name of its own, as Maildir's unique names do.
#include "FuzzCheck.h"
#include "base/LogSink.h"
#include "link/Data.h"
#include "mail/Mail602.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <sys/stat.h>
#include <utime.h>

#include <array>
#include <ctime>
#include <map>
#include <memory>

using namespace orvex;

namespace {

class QuietLog : public LogSink {
public:
    void WriteLog(const QString&, const QString&) override {}
    void ShowStatus(const QString&, const QString&) override {}
};

constexpr int Boxes = 3;
const char* const LineOf[Boxes] = {"21", "22", "99"};
const char* const Types[3] = {"text", "voice", "fax"};
// Info parts of a file in cur/: seen or trashed ones do not wait.
const char* const FlagSets[6] = {":2,", ":2,S", ":2,T", ":2,FS", ":2,F", ":2,RT"};

struct Message {
    int Type = 0;         // index into Types
    int Serial = 0;       // Maildir names are never used twice: each arrival gets its own
    bool InCur = false;
    int Flags = 0;        // index into FlagSets, for a file in cur/
    bool Waiting() const { return !InCur || (Flags != 1 && Flags != 2 && Flags != 3 && Flags != 5); }
};

struct World {
    QTemporaryDir Root{QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm/orvex-fuzz-mail-XXXXXX")
                                                                         : QDir::tempPath() + QStringLiteral("/orvex-fuzz-mail-XXXXXX")};
    QString Maildir[Boxes];
    QString Config;
    World()
    {
        QString text = QStringLiteral("[smtp]\nfrom=agent@orvex.test\ntimeout=5\n\n[outbox]\ndir=%1/outbox\n\n"
                                      "[spool]\ndir=%1/spool\n\n[types]\nI=%s\n\n")
                           .arg(Root.path());
        for (int b = 0; b < Boxes; ++b) {
            Maildir[b] = Root.filePath(QStringLiteral("box%1").arg(b));
            text += QStringLiteral("[mailbox%1]\nname=Schranka %1\nline=%2\nmaildir=%3\n\n").arg(b + 1).arg(LineOf[b], Maildir[b]);
        }
        Config = Root.filePath(QStringLiteral("agentqx.ini"));
        QFile f(Config);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) > 0);
    }
};

QString path(const World& w, int box, int m, const Message& msg)
{
    const QString name = QStringLiteral("m%1.%2").arg(m).arg(msg.Serial);
    return msg.InCur ? w.Maildir[box] + QStringLiteral("/cur/") + name + QString::fromLatin1(FlagSets[msg.Flags])
                     : w.Maildir[box] + QStringLiteral("/new/") + name;
}

// Directory times into the past, another second each time, so the library's quick test
// sees settled Maildirs and every change since moves a stamp.
void age(const World& w)
{
    static long calls = 0;
    const std::time_t past = std::time(nullptr) - 1000000 + ++calls;
    const utimbuf times{past, past};
    for (const QString& box : w.Maildir)
        for (const char* sub : {"/new", "/cur"})
            ::utime(QFile::encodeName(box + QLatin1String(sub)).constData(), &times);
}

void poll(const World& w, TMail602& mail, const TData& pbx, const std::map<int, Message> (&model)[Boxes])
{
    age(w);
    mail.ReadMailboxChanges();
    int known = 0;
    for (int b = 0; b < Boxes; ++b) {
        std::array<int, 3> waiting{};
        for (const auto& [m, msg] : model[b])
            if (msg.Waiting())
                ++waiting[static_cast<size_t>(msg.Type)];
        known += waiting[0] + waiting[1] + waiting[2];
        const uint8_t line = pbx.FindLine(LineOf[b]);
        if (line == 255)
            continue;
        const TLineEntry& e = pbx.Lines[line];
        if (e.Other != waiting[0] || e.Voice != waiting[1] || e.Fax != waiting[2]) {
            fprintf(stderr, "line %s: sms %d voice %d fax %d, Maildir holds %d %d %d\n", LineOf[b], e.Other, e.Voice,
                    e.Fax, waiting[0], waiting[1], waiting[2]);
            FUZZ_CHECK(!"line counters differ from the Maildir");
        }
        FUZZ_CHECK(e.Fourth == 0);
    }
    if (mail.KnownMessages.size() != known) {
        fprintf(stderr, "the agent knows %d messages, the Maildirs hold %d waiting\n",
                static_cast<int>(mail.KnownMessages.size()), known);
        FUZZ_CHECK(!"known messages differ from the Maildirs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World w;
    // The library stays mapped between runs: the fuzzer keeps pointers to its coverage
    // counters, which an unload would leave dangling.
    static void* const pinned = ::dlopen(ORVEX_LIB_DIR "/libagentqx.so", RTLD_NOW | RTLD_NODELETE);
    FUZZ_CHECK(pinned != nullptr);
    for (int b = 0; b < Boxes; ++b) {
        QDir(w.Maildir[b]).removeRecursively();
        for (const char* sub : {"/new", "/cur", "/tmp"})
            FUZZ_CHECK(QDir().mkpath(w.Maildir[b] + QLatin1String(sub)));
    }

    auto pbx = std::make_unique<TData>();
    for (int b = 0; b < 2; ++b)
        qstrcpy(pbx->Lines[b].Number, LineOf[b]);
    pbx->LineCount = 2;
    QuietLog log;
    const bool extent = false;
    TMail602 mail(*pbx, log, extent, QStringLiteral(ORVEX_LIB_DIR "/libagentqx.so"));
    mail.ConfigPath = w.Config;
    mail.InitCommunication();
    FUZZ_CHECK(mail.Active);

    std::map<int, Message> model[Boxes];
    int arrivals = 0;
    const size_t steps = std::min<size_t>(size, 48);
    for (size_t i = 0; i < steps; ++i) {
        const int box = (data[i] & 3) % Boxes;
        const int m = (data[i] >> 2) & 7;
        const int action = data[i] >> 5;
        auto it = model[box].find(m);
        if (action == 7) {
            poll(w, mail, *pbx, model);
        } else if (action <= 2) {  // a message of type `action` arrives in new/
            if (it != model[box].end())
                continue;
            Message msg;
            msg.Type = action;
            msg.Serial = ++arrivals;
            QFile f(w.Maildir[box] + QStringLiteral("/tmp/m%1.%2").arg(m).arg(msg.Serial));
            FUZZ_CHECK(f.open(QIODevice::WriteOnly));
            f.write("From: caller@example.com\r\nSubject: zprava\r\nX-Message-Type: ");
            f.write(Types[action]);
            f.write("\r\n\r\nbody\r\n");
            f.close();
            FUZZ_CHECK(QFile::rename(f.fileName(), path(w, box, m, msg)));
            model[box].emplace(m, msg);
        } else if (it == model[box].end()) {
            continue;
        } else if (action == 3 || action == 4) {  // moved to cur/, seen (3) or not (4), or its flags changed
            const QString from = path(w, box, m, it->second);
            it->second.InCur = true;
            it->second.Flags = action == 3 ? 1 : (i + 1 < size ? data[++i] % 6 : 0);
            FUZZ_CHECK(from == path(w, box, m, it->second) || QFile::rename(from, path(w, box, m, it->second)));
        } else if (action == 5 || action == 6) {  // deleted
            FUZZ_CHECK(QFile::remove(path(w, box, m, it->second)));
            model[box].erase(it);
        }
    }
    poll(w, mail, *pbx, model);
    return 0;
}
