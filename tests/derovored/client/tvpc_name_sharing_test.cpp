// Once the stop order has closed the segment to reports, an import that
// completes late is neither sent nor logged as sent.
#include "derovored/client/tvpc_name_sharing.h"

#include "derovored/common/include/shm_names.h"
#include "tests/derovored/common/support/shm_test_support.h"

#include <gtest/gtest.h>

namespace telvaron::periphery {
namespace {

using derovored::USB_MEM_SHARED_BUSID_NAME;
using derovored::USB_MEM_SHARED_CLIENT_DEROVORED_REQ_NAME;
using derovored::USB_MEM_SHARED_RESP_NAME;

TEST(NameSharingTest, ReportAfterTheSegmentWasClosedIsNeitherSentNorAnnounced) {
    test::ShmGuard name(test::uniqueShmName());
    interproc::Communicator writer(name.c_str(), interproc::Communicator::create);
    int broadcasts = 0;
    NameSharing sharing(writer, [&] { ++broadcasts; });

    sharing.closeToReports();
    bool announced = false;
    EXPECT_FALSE(sharing.report("1-1", [&] { announced = true; }));

    EXPECT_FALSE(announced);
    EXPECT_EQ(broadcasts, 0);
    EXPECT_EQ(writer.find<Request>(USB_MEM_SHARED_CLIENT_DEROVORED_REQ_NAME).second, 0u);
    EXPECT_EQ(writer.find<Response>(USB_MEM_SHARED_RESP_NAME).second, 0u);
    EXPECT_EQ(writer.find<SharedString>(USB_MEM_SHARED_BUSID_NAME).second, 0u);
}

} // namespace
} // namespace telvaron::periphery
