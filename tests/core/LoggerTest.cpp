/*
 * Checks how a log stores its lines and when it reports them to its OnAdd handler. Lines added on
 * the main thread are reported at once, while those from a worker pass through the main queue and
 * are reported when a test drains it. The tests join their worker before they run the queue, which
 * fixes what is waiting in it.
 */
#include "core/Logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/AsyncCallQueue.h"
#include "support/TestSupport.h"

namespace qeva {
namespace {

// Each stored line gets one line end when taken, so the empty first line appears as a bare "\r\n",
// and a line end inside a line does not split it.
TEST(Logger, StoresLinesUnchangedAndTakeTextEmptiesTheLog) {
    TLog log;
    EXPECT_EQ(log.TakeText(), "");
    log.Add("");
    log.Add("two\r\nlines");
    log.Add("last");
    ASSERT_EQ(log.Lines().size(), 3u);
    EXPECT_EQ(log.Lines()[1], "two\r\nlines");
    EXPECT_EQ(log.TakeText(), "\r\ntwo\r\nlines\r\nlast\r\n");
    log.Add("after");
    EXPECT_EQ(log.TakeText(), "after\r\n");
    EXPECT_EQ(log.TakeText(), "");
}

TEST(Logger, OnAddSeesEveryLineOnTheMainThread) {
    TLog log;
    // Needs no lock: the handler fills it on the main thread, even for the worker's line.
    std::vector<std::string> seen;
    log.OnAdd = [&](TLog& Sender, const std::string& Line) {
        EXPECT_EQ(&Sender, &log);
        seen.push_back(Line);
    };
    log.Add("main");
    std::thread worker([&] { log.Add("worker"); });
    worker.join();
    // A worker's line waits in the queue; a later main-thread line goes first.
    log.Add("main again");
    EXPECT_EQ(seen, (std::vector<std::string>{"main", "main again"}));
    test::DrainQueue();
    EXPECT_EQ(seen, (std::vector<std::string>{"main", "main again", "worker"}));
}

TEST(Logger, WorkerLinesArriveBeforeTheWorkersLaterEvent) {
    TLog log;
    PostGuard owner;
    std::vector<std::string> linesAtEvent;
    bool eventSeen = false;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            log.Add("line " + std::to_string(i));
        }
        // Posted after the hundred lines by the same thread, so it runs behind them in the queue.
        MainQueue().Post(owner.Token(), [&] {
            linesAtEvent = log.Lines();
            eventSeen = true;
        });
    });
    // Joining before the queue runs works only because neither Add nor Post waits for the main
    // thread.
    worker.join();
    ASSERT_TRUE(test::PumpUntil([&] { return eventSeen; }));
    ASSERT_EQ(linesAtEvent.size(), 100u);
    EXPECT_EQ(linesAtEvent.front(), "line 0");
    EXPECT_EQ(linesAtEvent.back(), "line 99");
}

TEST(Logger, LinesPostedToAReleasedLogAreDropped) {
    auto released = std::make_unique<TLog>();
    TLog kept;
    std::vector<std::string> seen;
    released->OnAdd = [&](TLog&, const std::string& Line) { seen.push_back("released " + Line); };
    kept.OnAdd = [&](TLog&, const std::string& Line) { seen.push_back("kept " + Line); };
    std::thread worker([&] {
        released->Add("late");
        kept.Add("late");
    });
    worker.join();
    // Released after the worker has finished using it but while its line is still queued; draining
    // first would deliver that line.
    released.reset();
    test::DrainQueue();
    // The queue did run (the kept log got its line); the released one's was
    // never delivered.
    EXPECT_EQ(seen, (std::vector<std::string>{"kept late"}));
}

}  // namespace
}  // namespace qeva
