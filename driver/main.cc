// The quillmere CGI program: serves one request and exits. Command-line words are ignored: some web
// servers pass a query without "=" as arguments.
#include "driver/main_flow.h"

int main() { return runRequest(); }
