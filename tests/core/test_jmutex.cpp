#include <gtest/gtest.h>
#include "core/jmutex.h"

TEST(JMutex, GuardLocksAndEarlyUnlockReleases) {
    JMutex m;
    ASSERT_EQ(m.init(), 0);
    {
        CAutoLock g(m);
        g.unlock();
        // released early: a second guard must not deadlock
        CAutoLock g2(m);
    }
    AutoLock g3(&m);
}

TEST(JMutex, UninitialisedIsInert) {
    JMutex m;
    EXPECT_FALSE(m.is_init());
    CAutoLock g(m);  // must not block or crash
}

TEST(RWLock, UseBeforeInitAndDoubleInit) {
    RWLock l;
    EXPECT_EQ(l.write_lock(), -2);
    EXPECT_EQ(l.init(), 0);
    EXPECT_EQ(l.init(), -1);
    EXPECT_EQ(l.write_lock(), 0);
    EXPECT_EQ(l.write_unlock(), 0);
}
