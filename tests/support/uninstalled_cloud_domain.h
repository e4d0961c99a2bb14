#pragma once

// A cloud domain as a build without one sees it: no drives, no items.

#include "app/cloud/domain/cloud_domain.h"

namespace tessarine::testing {

inline CloudDomain& uninstalledCloudDomain() {
    static CloudDomain domain{CloudDomainPlatform{}};
    return domain;
}

}  // namespace tessarine::testing
