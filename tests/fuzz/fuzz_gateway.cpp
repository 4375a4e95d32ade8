// The TCP gateway's handling of client requests on any bytes, with an engine whose stores
// (line and switch snapshots of any age, accounting lines, cache entries of any age and
// length, a busy or idle link) are filled from the input. No sockets: the requests go to
// HandleClientRequest with a recording client, each in an exactly sized heap block.
//
// Each request is either answered, and then only by what the described order allows (a
// fresh line or switch snapshot, the accounting list, a fresh cache entry whose request
// begins with the request's bytes) and never also sent on; or, unanswered, queued for this
// client with all its bytes: no port is open, so nothing may be written to the exchange.
// When the client leaves, no trip of it is left behind.
#include "EngineTestSeam.h"
#include "FuzzCheck.h"
#include "RecordingClient.h"

#include "app/StandardPorts.h"
#include "base/Clock.h"
#include "engine/Engine.h"
#include "gateway/TcpGateway.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstring>
#include <memory>

using namespace orvex;

namespace {

double Clock = 45000.5;

struct World {
    QTemporaryDir Dir{QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm/orvex-fuzz-gw-XXXXXX")
                                                                        : QDir::tempPath() + QStringLiteral("/orvex-fuzz-gw-XXXXXX")};
    std::unique_ptr<TAgentEngine> Engine;
    TcpGateway* Gateway = nullptr;

    World()
    {
        SetClock([] { return Clock; });
        QFile ini(Dir.filePath(QStringLiteral("Agent.ini")));
        FUZZ_CHECK(ini.open(QIODevice::WriteOnly));
        // No serial device (nothing goes out), any free TCP port (no client ever connects),
        // a tick that never comes, a small cache so that its ring wraps.
        ini.write(("[Set]\nPort=" + Dir.filePath(QStringLiteral("no-device")) + ":19200,N,8,1\nIPPort=0\nMaxCache=6\n"
                   "ReadUct=1\nSendUct=1\nUctFile=" + Dir.filePath(QStringLiteral("DATA.NEW")) + "\n[Timer]\nInterval=3600000\n")
                      .toUtf8());
        ini.close();
        EngineOptions o;
        o.ConfigPath = ini.fileName();
        o.MailLibraryPath = Dir.filePath(QStringLiteral("no-mail-library.so"));
        Engine = std::make_unique<TAgentEngine>(o, StandardPorts());
        Engine->FormCreate();
        Gateway = dynamic_cast<TcpGateway*>(Inside(*Engine).Gateway.get());
        FUZZ_CHECK(Gateway && Inside(*Engine).PbxData && Inside(*Engine).RequestQueue && Inside(*Engine).SentList && Inside(*Engine).UctLines);
    }
};

QByteArray bytesOf(const uint8_t* p, int n) { return QByteArray(reinterpret_cast<const char*>(p), n); }

bool fresh(double now, double stored, uint32_t maxAgeMs) { return AgeMs(now, stored) < static_cast<long long>(maxAgeMs); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World w;
    TAgentEngine& e = *w.Engine;
    TcpGateway& gw = *w.Gateway;
    TData& pbx = *Inside(e).PbxData;
    FuzzedDataProvider in(data, size);

    const double now = 45000.5 + in.ConsumeIntegralInRange<int>(0, 1000) * OneSecondInDays;
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    e.TcpIpIn = flags & 1;
    e.TcpIpOut = flags & 2;
    e.ComIn = flags & 4;
    e.ReadUct = !(flags & 8);
    e.SendUct = !(flags & 16);
    Inside(e).CommState = (flags & 32) ? 20 : 0;
    Inside(e).RequestQueue->Clear();
    if (flags & 64)
        Inside(e).RequestQueue->QueueOwn('A');
    Inside(e).SentList->Clear();

    // Snapshots of any length and age.
    const auto snapshot = [&](bool line) {
        const std::string answer = in.ConsumeRandomLengthString(300);
        Clock = now - in.ConsumeIntegralInRange<int>(0, 700) * OneMsInDays;
        std::unique_ptr<uint8_t[]> a(new uint8_t[answer.size()]);
        std::memcpy(a.get(), answer.data(), answer.size());
        if (line)
            pbx.LineStatus(1, a.get(), static_cast<int>(answer.size()));
        else
            pbx.SwitchStatus(1, a.get(), static_cast<int>(answer.size()));
    };
    snapshot(true);
    snapshot(false);

    // Accounting lines held, the first of them with any absolute number.
    Inside(e).UctLines->clear();
    const int held = in.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < held; ++i)
        Inside(e).UctLines->append(QByteArray::fromStdString(in.ConsumeRandomLengthString(40)));
    Inside(e).UctFirst = in.ConsumeIntegralInRange<int>(0, 300);
    Inside(e).UctTotal = Inside(e).UctFirst + held;

    // Cache entries of any age; answers up to 300 bytes (longer than a slot).
    FUZZ_CHECK(gw.AllocateCache(6));
    e.MaxCache = 6;
    const int stored = in.ConsumeIntegralInRange<int>(0, 9);
    for (int i = 0; i < stored; ++i) {
        std::string request = in.ConsumeRandomLengthString(6);
        if (request.empty())
            request = std::string(1, '\0');
        const std::string answer = in.ConsumeRandomLengthString(300);
        Clock = now - in.ConsumeIntegralInRange<int>(0, 6000) * OneMsInDays;
        gw.CacheStore(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int>(request.size()),
                      static_cast<int>(answer.size()), reinterpret_cast<const uint8_t*>(answer.data()));
    }
    for (int i = 0; i < gw.Cache.CacheCount; ++i)
        FUZZ_CHECK(gw.Cache.Entry(i).AnswerLen >= 1 && gw.Cache.Entry(i).AnswerLen <= 256);
    Clock = now;

    test::RecordingClient client(in.ConsumeIntegralInRange<int32_t>(1, 1 << 20));
    client.Cursor = in.ConsumeIntegralInRange<int>(0, 310);

    for (int round = 0; round < 3 && in.remaining_bytes() > 0; ++round) {
        const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(
            static_cast<size_t>(in.ConsumeIntegralInRange<int>(1, TcpGateway::ClientBufferSize)));
        if (bytes.empty())
            break;
        const int len = static_cast<int>(bytes.size());
        std::unique_ptr<uint8_t[]> b(new uint8_t[bytes.size()]);
        std::memcpy(b.get(), bytes.data(), bytes.size());
        const QByteArray request = bytesOf(b.get(), len);

        const qsizetype sentBefore = client.Sent.size();
        const int queuedBefore = Inside(e).RequestQueue->Count();
        const int stateBefore = Inside(e).CommState;
        const uint8_t seqBefore = Inside(e).PacketSeq;
        const int32_t cursorBefore = client.Cursor;
        const bool lineFresh = len >= 2 && b[0] == 0 && b[1] == 22 && pbx.LineStatusLen > 0
                               && AgeMs(now, pbx.LineStatusTime) <= StructTable[22].MaxAge;
        const bool switchFresh = b[0] == 14 && pbx.SwitchLen > 0 && AgeMs(now, pbx.SwitchTime) <= StructTable[45].MaxAge;

        gw.HandleClientRequest(b.get(), len, client);

        const QList<QByteArray> sent = client.Sent.mid(sentBefore);
        if (lineFresh) {
            FUZZ_CHECK(sent.size() == 1 && sent[0] == bytesOf(pbx.LineStatusData, pbx.LineStatusLen));
        } else if (switchFresh) {
            FUZZ_CHECK(sent.size() == 1 && sent[0] == bytesOf(pbx.SwitchData, pbx.SwitchLen));
        } else if (b[0] == 4 || b[0] == 5) {
            // Accounting: the line due (0x00 + line) when serving, then always the single 0x00.
            FUZZ_CHECK(!sent.isEmpty() && sent.size() <= 2 && sent.last() == QByteArray(1, '\0'));
            int32_t due = std::max(cursorBefore - (b[0] == 5 ? 1 : 0), Inside(e).UctFirst);
            const bool serving = e.SendUct && e.ReadUct && held > 0 && due < Inside(e).UctTotal;
            FUZZ_CHECK((sent.size() == 2) == serving);
            if (serving) {
                FUZZ_CHECK(sent[0] == QByteArray(1, '\0') + Inside(e).UctLines->at(due - Inside(e).UctFirst));
                FUZZ_CHECK(client.Cursor == due + 1);
            } else {
                FUZZ_CHECK(client.Cursor == cursorBefore);
            }
        } else if (!sent.isEmpty()) {
            // Only the cache is left: a fresh entry whose request starts with these bytes.
            FUZZ_CHECK(sent.size() == 1);
            bool found = false;
            for (int i = 0; i < gw.Cache.CacheCount && !found; ++i) {
                const TCacheEntry& c = gw.Cache.Entry(i);
                found = fresh(now, c.Stored, c.MaxAge) && len <= 256 && std::memcmp(c.Request, b.get(), static_cast<size_t>(len)) == 0
                        && sent[0] == bytesOf(c.Answer, c.AnswerLen);
            }
            FUZZ_CHECK(found);
        }

        if (!sent.isEmpty()) {
            // Answered here: nothing goes to the exchange or into the queue.
            FUZZ_CHECK(Inside(e).CommState == stateBefore && Inside(e).RequestQueue->Count() == queuedBefore && Inside(e).SentList->Count() == 0);
            continue;
        }
        FUZZ_CHECK(b[0] != 4 && b[0] != 5);
        // Queued: nothing filed as sent, one entry for this client, holding the whole request.
        FUZZ_CHECK(Inside(e).CommState == stateBefore && Inside(e).SentList->Count() == 0 && Inside(e).PacketSeq == seqBefore);
        const TRequestItem* item = nullptr;
        for (int i = 0; i < Inside(e).RequestQueue->Count(); ++i)
            if (Inside(e).RequestQueue->At(i).Item && Inside(e).RequestQueue->At(i).Item->Number == client.Num) {
                FUZZ_CHECK(item == nullptr);
                item = Inside(e).RequestQueue->At(i).Item.get();
            }
        FUZZ_CHECK(item && item->Kind == 'T');
        FUZZ_CHECK(bytesOf(item->Payload, item->Length) == request);
    }
    e.ClientLeft(client.Num);
    FUZZ_CHECK(e.ClientTrips()->TripCount() == 0);
    return 0;
}
