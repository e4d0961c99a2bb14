/*
 * Carries the removals' Google sign-out over to GoogleSignIn's background sign-out.
 */
#include "app/cloud/accounts/live_cloud_account_removal_services.h"

#include "app/cloud/google_sign_in.h"

namespace tessarine {

QCoro::Task<> LiveCloudAccountRemovalServices::googleSignOut() { return GoogleSignIn::signOutInBackground(); }

}  // namespace tessarine
