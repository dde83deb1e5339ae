// Opening a folder in the file manager or a web address in the default browser.
#pragma once

#include <string>

// True when the shell took the request.
bool openInShell(const std::u16string& target);
