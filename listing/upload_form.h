// The upload form's progress: a script of our own that goes with the form on the root page,
// and the style rules of what it makes. Where the browser runs it, the form goes out through
// XMLHttpRequest to its own action, with a progress bar, the bytes sent and the time left;
// the button stays disabled until the answer has come, files dropped on the page are sent the
// same way, and the result page's lines are shown under the form. It sends nothing else and
// loads nothing. Without scripts (text browsers, scripts turned off) the form posts as it
// always has, and nothing of this is seen.
#pragma once

#include <string_view>

// The whole <script> element; it goes right after the form.
std::string_view UploadFormScript();
// The style rules of the elements the script makes, for the page's one <style> element.
std::string_view UploadFormStyle();
