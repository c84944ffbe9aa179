// Handles open in this process. GetProcessHandleCount where it answers;
// Wine's answers 0 (it does not count), so then each handle value is asked
// for in turn. how names the measure used.
#pragma once

long OpenHandleCount(const char **how = nullptr);
