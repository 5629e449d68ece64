// NSProcessInfo's activity API. Built without ARC: the token is retained while the activity lasts.
#import <Foundation/Foundation.h>

#include "shell/mac_activity.hpp"

namespace tolvar::shell {

void* beginWorkActivity() {
    @autoreleasepool {
        // User-initiated work: no App Nap timer throttling, and no idle system sleep (the display
        // may still sleep; downloads and the phone need the host, not the screen).
        const NSActivityOptions options = NSActivityUserInitiated | NSActivityIdleSystemSleepDisabled;
        id<NSObject> token = [[NSProcessInfo processInfo] beginActivityWithOptions:options
                                                                            reason:@"Preparing and serving the chat model for the phone"];
        return (void*)[token retain];
    }
}

void endWorkActivity(void* token) {
    if (token == nullptr) return;
    @autoreleasepool {
        id<NSObject> activity = (id<NSObject>)token;
        [[NSProcessInfo processInfo] endActivity:activity];
        [activity release];
    }
}

}  // namespace tolvar::shell
