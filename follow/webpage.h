// The web page's own files, built into the program so that nothing comes from the network.
#pragma once

extern const char kPageHtml[];
extern const char kPageScript[];
extern const char kPageStyle[];
