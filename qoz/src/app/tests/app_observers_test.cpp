// The observer registry: order, expired and duplicate entries, a throwing
// observer, and registrations from other threads during notifications.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"

namespace AppTest {
namespace {

// Writes its name and the codec notifications it receives into one journal.
class NamedObserver : public QOZ::Observer {
  public:
    // All observers of a test share one journal, so the order of calls across observers can be
    // read off it.
    NamedObserver(std::string name, std::shared_ptr<std::vector<std::string>> journal)
        : name(std::move(name)), journal(std::move(journal)) {}
    // Fullscreen notices write only the name, which keeps the order checks short.
    void OnFullscreen(bool) override { journal->push_back(name); }
    void OnCodecChanged(int32_t window, VideoCodecEnum) override {
        journal->push_back(name + " codec " + std::to_string(window));
    }
    void OnVideoAvailable(int32_t window, bool available) override {
        journal->push_back(name + " video " + std::to_string(window) + (available ? " IS" : " NOT"));
    }
    void OnVideoResolutionFallback(uint64_t, const std::string& source, uint64_t, uint64_t, uint64_t,
                                   uint64_t) override {
        journal->push_back(name + " fallback '" + source + "'");
    }
    void OnVideoConfigurationNotSupported(uint64_t, const std::string& source, VideoCodecEnum, uint64_t,
                                          uint64_t) override {
        journal->push_back(name + " unsupported '" + source + "'");
    }

  private:
    std::string name;
    std::shared_ptr<std::vector<std::string>> journal;
};

// Throws from its fullscreen notice, to check that the other observers are still called.
class ThrowingObserver : public QOZ::Observer {
  public:
    void OnFullscreen(bool) override { throw std::runtime_error("observer failure"); }
};

class ObserverRegistry : public AppFixture {
  protected:
    void SetUp() override {
        // The App is only constructed, never initialized, so the registry holds just what
        // construction adds.
        app = std::make_shared<QOZ::App>(options, platform, windows, caps, factory);
        base = app->ObserverCount();  // the window manager registers itself
    }
    std::shared_ptr<NamedObserver> Named(const std::string& name) {
        return std::make_shared<NamedObserver>(name, journal);
    }
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    std::size_t base = 0;
};

TEST_F(ObserverRegistry, ExpiredEntriesAreDroppedAndTheOthersCalledInOrder) {
    auto one = Named("1");
    auto two = Named("2");
    auto three = Named("3");
    auto four = Named("4");
    for (const auto& o : {one, two, three, four}) {
        app->AddObserver(o);
    }
    EXPECT_EQ(app->ObserverCount(), base + 4);
    // The registry does not keep "2" alive: the count still includes it until a notification walks
    // the list.
    two.reset();
    app->NotifyFullscreen(true);
    EXPECT_EQ(*journal, (std::vector<std::string>{"1", "3", "4"}));
    // The walk skipped the expired entry, called the rest in registration order, and removed it.
    EXPECT_EQ(app->ObserverCount(), base + 3);
}

TEST_F(ObserverRegistry, DuplicatesAreCalledTwiceAndAThrowerSilencesNobody) {
    auto one = Named("1");
    auto thrower = std::make_shared<ThrowingObserver>();
    auto two = Named("2");
    app->AddObserver(one);
    // Registering the same observer twice makes two entries, each called.
    app->AddObserver(one);
    app->AddObserver(thrower);
    app->AddObserver(two);
    app->NotifyFullscreen(false);
    // The exception from the thrower stops neither "2" nor NotifyFullscreen itself.
    EXPECT_EQ(*journal, (std::vector<std::string>{"1", "1", "2"}));
}

TEST_F(ObserverRegistry, CodecChangeAndSourceNames) {
    auto one = Named("1");
    app->AddObserver(one);
    // A codec change also announces the window's video as available, as the journal shows.
    app->NotifyCodecChanged(3, VideoCodecEnum::H265);
    app->NotifyVideoResolutionFallback(9, QOZ::KestroSource::Streamer, 1, 2, 3, 4);
    app->NotifyVideoResolutionFallback(9, QOZ::KestroSource::ClientDecoder, 1, 2, 3, 4);
    // A source value with no name is passed on as an empty string.
    app->NotifyVideoResolutionFallback(9, static_cast<QOZ::KestroSource>(2), 1, 2, 3, 4);
    // No primary client: nobody hears of an unsupported configuration.
    app->NotifyVideoConfigurationNotSupported(QOZ::KestroSource::Streamer, VideoCodecEnum::H264, 1, 2, 0, 0);
    EXPECT_EQ(*journal, (std::vector<std::string>{"1 codec 3", "1 video 3 IS", "1 fallback 'streamer'",
                                                  "1 fallback 'clientDecoder'", "1 fallback ''"}));
}

TEST_F(AppFixture, UnsupportedConfigurationOfAnUnknownClientReachesNobody) {
    ASSERT_EQ(BuildAndInit(), 0);
    auto journal = std::make_shared<std::vector<std::string>>();
    auto one = std::make_shared<NamedObserver>("1", journal);
    app->AddObserver(one);
    app->NotifyVideoConfigurationNotSupported(QOZ::KestroSource::Streamer, VideoCodecEnum::H264, 1, 2,
                                              factory->client->GetId() + 5, 0);
    EXPECT_TRUE(journal->empty());
    app->NotifyVideoConfigurationNotSupported(QOZ::KestroSource::Streamer, VideoCodecEnum::H264, 1, 2,
                                              factory->client->GetId(), 0);
    EXPECT_EQ(*journal, (std::vector<std::string>{"1 unsupported 'streamer'"}));
}

// Counts its calls; shared by the threads of the stress test.
class CountingObserver : public QOZ::Observer {
  public:
    // Relaxed ordering is enough: the count is read only after the threads are joined.
    void OnFullscreen(bool) override { calls.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> calls{0};
};

TEST_F(ObserverRegistry, ThreadsAddAndDropObserversWhileTheMainThreadNotifies) {
    constexpr int kNotifications = 10000;
    auto stable = std::make_shared<CountingObserver>();
    app->AddObserver(stable);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread keeps adding observers and holds only its last eight, so older ones expire
        // while the main thread notifies.
        threads.emplace_back([this, &done] {
            std::vector<std::shared_ptr<CountingObserver>> mine;
            while (!done.load()) {
                auto observer = std::make_shared<CountingObserver>();
                app->AddObserver(observer);
                mine.push_back(observer);
                if (mine.size() > 8) {
                    mine.erase(mine.begin());  // dropped: erased by a later walk
                }
            }
        });
    }
    for (int i = 0; i < kNotifications; ++i) {
        app->NotifyFullscreen(true);
    }
    done = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // Registered before every walk began: called by each of them.
    EXPECT_EQ(stable->calls.load(), kNotifications);
    // After the joins no thread's observer is alive, so this walk may drop all their entries; the
    // check allows at most 9 per thread of the 4 to remain.
    app->NotifyFullscreen(true);
    EXPECT_LE(app->ObserverCount(), base + 1 + 4 * 9);
}

TEST_F(ObserverRegistry, ThreadsAddNotifyAndDropWhileTheMainThreadNotifies) {
    // Three notifications come from threads other than the main one: the
    // walks overlap each other and the registrations.
    constexpr int kNotifications = 10000;
    constexpr int kThreads = 4;
    auto stable = std::make_shared<CountingObserver>();
    app->AddObserver(stable);
    std::atomic<bool> done{false};
    std::atomic<int> missed{0};
    std::atomic<int> threadWalks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread registers an observer, then notifies from its own thread, so walks overlap
        // each other and the registrations.
        threads.emplace_back([this, &done, &missed, &threadWalks] {
            while (!done.load()) {
                auto observer = std::make_shared<CountingObserver>();
                app->AddObserver(observer);
                app->NotifyFullscreen(false);
                threadWalks.fetch_add(1);
                // This walk began after the registration: it reached it.
                if (observer->calls.load() == 0) {
                    missed.fetch_add(1);
                }
            }  // dropped here; a later walk erases the entry
        });
    }
    for (int i = 0; i < kNotifications; ++i) {
        app->NotifyFullscreen(true);
    }
    done = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(missed.load(), 0);
    // The stable observer hears every walk: 10000 from the main thread plus one per walk made by a
    // thread.
    EXPECT_EQ(stable->calls.load(), kNotifications + threadWalks.load());
    app->NotifyFullscreen(true);
    // Once the threads are gone and one more walk has run, every expired entry has been erased and
    // only the stable observer remains.
    EXPECT_EQ(app->ObserverCount(), base + 1);
}

// An observer that registers another one while it is being notified: the
// new one hears from the next notification on.
class RegisteringObserver : public QOZ::Observer {
  public:
    // Holds a reference to the App, not ownership, so the App must outlive it.
    explicit RegisteringObserver(QOZ::App& app) : app(app) {}
    void OnFullscreen(bool) override {
        // Registers only on the first notification, so later walks add nothing.
        if (!added) {
            added = std::make_shared<CountingObserver>();
            app.AddObserver(added);
        }
    }
    QOZ::App& app;
    std::shared_ptr<CountingObserver> added;
};

TEST_F(ObserverRegistry, RegistrationInsideANotificationCountsFromTheNext) {
    auto registering = std::make_shared<RegisteringObserver>(*app);
    app->AddObserver(registering);
    app->NotifyFullscreen(true);
    ASSERT_NE(registering->added, nullptr);
    // The walk during which it was registered did not reach it.
    EXPECT_EQ(registering->added->calls.load(), 0);
    app->NotifyFullscreen(true);
    // The following walk does, exactly once.
    EXPECT_EQ(registering->added->calls.load(), 1);
}

}  // namespace
}  // namespace AppTest
