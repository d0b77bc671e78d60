// The request record: the table of requests in flight, keyed by identifier.
#include <cstring>

#include "inet_async_test_util.h"

namespace zel::test {
namespace {

TEST(InetRequest, TableRepointsAndEmptiesToNull) {
    ZEL_IN_CHILD([] {
        ASSERT_EQ(0, InetInit());
        InetReqContext a{}, b{};
        char *key = strdup("k1");
        __addReqIdToTable(key, &a);
        EXPECT_EQ(&a, InetFindRequest("k1"));
        __addReqIdToTable(key, &b);  // the same key: the entry is re-pointed
        EXPECT_EQ(&b, InetFindRequest("k1"));
        EXPECT_EQ(1u, HASH_COUNT(g_ReqHandleTbl));
        char *key2 = strdup("k2");
        __addReqIdToTable(key2, &a);
        EXPECT_EQ(2u, HASH_COUNT(g_ReqHandleTbl));
        __removeReqIdFromTable("k1");
        __removeReqIdFromTable("missing");
        EXPECT_EQ(nullptr, InetFindRequest("k1"));
        __removeReqIdFromTable("k2");
        EXPECT_EQ(nullptr, g_ReqHandleTbl);
        __addReqIdToTable(strdup("k3"), &a);
        EXPECT_EQ(&a, InetFindRequest("k3"));
        __removeReqIdFromTable("k3");
        EXPECT_EQ(nullptr, g_ReqHandleTbl);
    });
}

}  // namespace
}  // namespace zel::test
