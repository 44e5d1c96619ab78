/*
 * Checks a size-bounded cache of values that are made lazily and reached through handles.
 * Dereferencing a handle generates its value on first use, only once even when threads race, and
 * later reads reuse that value. When over budget, the cache evicts the least recently used value
 * but never the one just generated. CountingGenerator sets a line's cost through size() and counts
 * generate() calls through a shared atomic, so the cache's own copy reports to the test. Further
 * tests cover failing generators, released and null handles, resizing and the single system cache.
 */
#include <vw/Core/Cache.h>
#include <vw/Core/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

// Makes a string value of a given cost and counts its generations.
struct CountingGenerator {
  std::string text;
  std::size_t cost = 1;
  std::shared_ptr<std::atomic<int>> generations = std::make_shared<std::atomic<int>>(0);
  int delay_ms = 0;

  // The cache charges this declared cost against its budget, not the string's length: "block"
  // costs 10.
  std::size_t size() const { return cost; }
  std::shared_ptr<std::string> generate() const {
    ++*generations;
    // Sleeps inside the generation so that other readers arrive while it is still running.
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return std::make_shared<std::string>(text);
  }
};

using Handle = vw::Cache::Handle<CountingGenerator>;

TEST(Cache, ConcurrentReadersOfOneLineShareOneGeneration) {
  vw::Cache cache(1000);
  CountingGenerator generator{"block", 10};
  generator.delay_ms = 20;  // keeps the first generation running while the others ask
  Handle handle = cache.insert(generator);
  constexpr int kReaders = 8;
  // The latch releases all 8 threads together, so most of them dereference while the first
  // generation sleeps.
  std::latch go(kReaders);
  std::vector<std::shared_ptr<std::string>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      go.arrive_and_wait();
      seen[std::size_t(r)] = *handle;
    });
  for (auto& reader : readers) reader.join();
  // Only one generation, and every reader got the same shared_ptr, not an equal copy.
  EXPECT_EQ(generator.generations->load(), 1);
  for (const auto& value : seen) {
    ASSERT_TRUE(value);
    EXPECT_EQ(value, seen[0]);
  }
  EXPECT_EQ(*seen[0], "block");
  EXPECT_EQ(cache.size(), 10u);
}

TEST(Cache, EvictsTheLeastRecentlyUsedButNeverTheLineJustMade) {
  // Every line costs 1 by default, so a budget of 3 holds three values.
  vw::Cache cache(3);
  std::vector<Handle> lines;
  for (const char* name : {"a", "b", "c", "d", "e"}) lines.push_back(cache.insert(CountingGenerator{name}));
  // Letters of the lines whose value is in the cache right now, in insertion order.
  auto held = [&] {
    std::string result;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].valid()) result += char('a' + i);
    return result;
  };
  *lines[0];
  *lines[1];
  *lines[2];
  EXPECT_EQ(held(), "abc");
  *lines[0];  // a becomes the most recent: b is now the oldest
  *lines[3];
  // Reading a made it the most recent, so generating d evicted b.
  EXPECT_EQ(held(), "acd");
  lines[3].deprioritize();  // d goes first, although just used
  *lines[4];
  // Generating e evicted the deprioritized d before the older a.
  EXPECT_EQ(held(), "ace");
  EXPECT_EQ(cache.size(), 3u);
  // A handle still reports its cost after its value has been evicted.
  EXPECT_EQ(lines[3].size(), 1u);

  // A line larger than the whole cache still survives its own generation.
  Handle big = cache.insert(CountingGenerator{"big", 10});
  EXPECT_EQ(*big->c_str(), 'b');
  EXPECT_EQ(held(), "");
  EXPECT_TRUE(big.valid());
  EXPECT_EQ(cache.size(), 10u);
}

TEST(Cache, TinyCacheKeepsExactlyTheLatestValue) {
  // Both budgets are below a single line's cost of 4096, and both behave the same way.
  for (std::size_t max_size : {0, 1}) {
    vw::Cache cache(max_size);
    Handle first = cache.insert(CountingGenerator{"first", 4096});
    Handle second = cache.insert(CountingGenerator{"second", 4096});
    EXPECT_EQ(**first, "first");
    EXPECT_TRUE(first.valid());
    EXPECT_EQ(**second, "second");
    // Generating second evicted first, which had been kept only while it was the latest.
    EXPECT_FALSE(first.valid()) << max_size;
    EXPECT_TRUE(second.valid()) << max_size;
    EXPECT_EQ(**second, "second");  // served again without generating
    EXPECT_EQ(cache.size(), 4096u);
  }
}

TEST(Cache, HeldValueOutlivesEvictionAndIsRegeneratedOnDemand) {
  vw::Cache cache(1);
  CountingGenerator generator{"pixels"};
  Handle line = cache.insert(generator);
  // The caller's shared_ptr keeps the string alive after the cache drops it.
  std::shared_ptr<std::string> kept = *line;
  cache.resize(0);  // drops every value
  EXPECT_FALSE(line.valid());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(*kept, "pixels");
  EXPECT_EQ(**line, "pixels");
  // Dereferencing after the eviction generated the value again, as a new object.
  EXPECT_EQ(generator.generations->load(), 2);
  EXPECT_NE(*line, kept);
}

TEST(Cache, ReleasedLinesAndFailingGeneratorsLeaveNothingBehind) {
  vw::Cache cache(100);
  {
    Handle line = cache.insert(CountingGenerator{"x", 7});
    Handle copy = line;
    *copy;
    EXPECT_EQ(cache.size(), 7u);
  }
  // Once both handles to the line are gone, its value and cost are released.
  EXPECT_EQ(cache.size(), 0u);

  struct FailingGenerator {
    // Calls go through a shared_ptr, so the copy kept by the cache shares the count. Only the
    // first call throws.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::size_t size() const { return 5; }
    std::shared_ptr<int> generate() const {
      if (++*calls == 1) vw_throw(vw::IOErr, "Failed to read block");
      return std::make_shared<int>(*calls);
    }
  };
  auto failing = cache.insert(FailingGenerator{});
  EXPECT_THROW(*failing, vw::IOErr);
  EXPECT_FALSE(failing.valid());
  // A failed generation stores no value and charges nothing.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(**failing, 2);  // the next request tries again
}

TEST(Cache, NullHandleIsAClearError) {
  Handle none;
  EXPECT_FALSE(none.valid());
  // A handle that was default-constructed belongs to no cache.
  EXPECT_FALSE(none.attached());
  try {
    *none;
    FAIL() << "nothing thrown";
  } catch (const vw::NullPtrErr& e) {
    EXPECT_STREQ(e.what(), "Invalid cache handle!");
  }
  EXPECT_THROW(none.deprioritize(), vw::NullPtrErr);
}

TEST(Cache, ManyThreadsOverManyLinesStayWithinBudget) {
  vw::Cache cache(5);
  std::vector<Handle> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(cache.insert(CountingGenerator{std::to_string(i)}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::size_t line = std::size_t((i * 7 + t * 3) % 20);
        EXPECT_EQ(**lines[line], std::to_string(line));
        if (i % 97 == 0) lines[line].deprioritize();
      }
    });
  for (auto& thread : threads) thread.join();
  // Every generation evicts down to the budget sparing only its own line, so
  // once all are done at most that one line is over it.
  EXPECT_LE(cache.size(), 5u + 1u);
  // Shrinking with resize evicts back down to the budget.
  cache.resize(5);
  EXPECT_LE(cache.size(), 5u);
}

TEST(Cache, SystemCacheIsOneResizableInstance) {
  vw::Cache& system = vw::vw_system_cache();
  EXPECT_EQ(&system, &vw::vw_system_cache());
  // The default budget is 512 MiB.
  EXPECT_EQ(system.max_size(), std::size_t(512) << 20);
  system.resize(std::size_t(256) << 20);
  EXPECT_EQ(vw::vw_system_cache().max_size(), std::size_t(256) << 20);
  // Restored because the instance is shared by the whole process, so later tests see the default.
  system.resize(std::size_t(512) << 20);
}

}  // namespace
