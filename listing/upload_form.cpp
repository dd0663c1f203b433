// The upload form's progress script and its style. The script finds the form it follows,
// makes its progress line and result box itself (so a page without scripts has neither), and
// reads the answer's heading and lines as text: nothing of the answer is put into the page as
// markup.
#include "listing/upload_form.h"

namespace {

// The script runs as soon as it is parsed, so the form must already stand above it; otherwise the
// lookup gives null and it quits. Both ways in, submit and drop, build their FormData before
// send(), because send() disables the file field and a disabled field is left out. The button's
// pair is appended by hand, since FormData(form) omits it. `sending` holds back a second upload
// until done() clears it. Time left scales elapsed time: 2 s for 1 MB of 5 gives 4 * 2 / 1, "8 s".
// The raw literal ends at the first )js", so the script must not contain that.
constexpr std::string_view kScript = R"js(<script>
(function () {
  'use strict';
  var form = document.querySelector('form[action="f2.htm"]');
  if (!form || !window.FormData || !window.DOMParser || !('upload' in new XMLHttpRequest())) return;
  var field = form.querySelector('input[type=file]');
  var button = form.querySelector('input[type=submit]');
  var hint = document.createElement('span');
  hint.id = 'wyr-drop-hint';
  hint.textContent = ' or drop files on this page';
  button.insertAdjacentElement('afterend', hint);
  var panel = document.createElement('div');
  panel.id = 'wyr-upload';
  panel.hidden = true;
  var bar = document.createElement('progress');
  var note = document.createElement('span');
  panel.appendChild(bar);
  panel.appendChild(note);
  form.appendChild(panel);
  var result = document.createElement('div');
  result.id = 'wyr-result';
  form.insertAdjacentElement('afterend', result);
  var sending = false;

  function size(n) {
    var units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i += 1; }
    return (i === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + ' ' + units[i];
  }
  function duration(seconds) {
    var s = Math.ceil(seconds);
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
    return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
  }
  function append(parent, tag, text) {
    var element = document.createElement(tag);
    element.textContent = text;
    parent.appendChild(element);
    return element;
  }
  function done() {
    sending = false;
    button.disabled = false;
    field.disabled = false;
    panel.hidden = true;
  }
  // The answer's heading and its lines, as text; then the way back to the listing, which
  // shows the new files.
  function show(xhr) {
    var page = new DOMParser().parseFromString(xhr.responseText, 'text/html');
    var heading = page.querySelector('h1');
    append(append(result, 'p', ''), 'strong', heading ? heading.textContent : 'HTTP ' + xhr.status);
    var lines = page.querySelectorAll('li');
    if (lines.length > 0) {
      var list = append(result, 'ul', '');
      for (var i = 0; i < lines.length; i += 1) append(list, 'li', lines[i].textContent);
    }
    var back = page.querySelector('a[href="/"]');
    append(result, 'a', back ? back.textContent : '/').href = '/';
  }
  function send(data) {
    var xhr = new XMLHttpRequest();
    var started = Date.now();
    sending = true;
    button.disabled = true;
    field.disabled = true;
    result.textContent = '';
    bar.removeAttribute('value');
    note.textContent = ' starting';
    panel.hidden = false;
    xhr.upload.onprogress = function (event) {
      if (!event.lengthComputable || event.total === 0) return;
      bar.max = event.total;
      bar.value = event.loaded;
      var text = ' ' + size(event.loaded) + ' of ' + size(event.total) + ' sent';
      var elapsed = (Date.now() - started) / 1000;
      if (event.loaded >= event.total) {
        text += ', waiting for the answer';
      } else if (event.loaded > 0 && elapsed >= 1) {
        text += ', about ' + duration((event.total - event.loaded) * elapsed / event.loaded) + ' left';
      }
      note.textContent = text;
    };
    xhr.onload = function () { done(); show(xhr); };
    xhr.onerror = xhr.onabort = function () {
      done();
      // Files whose part had arrived whole are stored; the listing shows which.
      append(result, 'p', 'The upload was cut off before its answer came: the folder shows what was stored.');
      append(result, 'a', 'Show the shared folder').href = '/';
    };
    xhr.open('POST', form.action);
    xhr.send(data);
  }
  // The same fields as the form posts: the files, then the button's name and value.
  function formOf(files) {
    var data = new FormData();
    for (var i = 0; i < files.length; i += 1) data.append(field.name, files[i], files[i].name);
    data.append(button.name, button.value);
    return data;
  }
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    if (sending) return;
    var data = new FormData(form);
    data.append(button.name, button.value);
    send(data);
  });
  function carriesFiles(event) {
    var types = event.dataTransfer && event.dataTransfer.types;
    return !!types && Array.prototype.indexOf.call(types, 'Files') >= 0;
  }
  document.addEventListener('dragover', function (event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = sending ? 'none' : 'copy';
    document.body.classList.add('wyr-drop');
  });
  document.addEventListener('dragleave', function (event) {
    if (!event.relatedTarget) document.body.classList.remove('wyr-drop');
  });
  document.addEventListener('drop', function (event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    document.body.classList.remove('wyr-drop');
    var files = event.dataTransfer.files;
    if (sending || files.length === 0) return;
    try { field.files = files; } catch (ignored) { /* an older browser keeps its own choice */ }
    send(formOf(files));
  });
})();
</script>)js";

// The ids and the class here are the ones kScript sets, so a rename has to be made in both. The
// literals join into one string with nothing between them, which works because each piece ends
// with its closing brace. An outline takes no room in the layout, so the page does not shift when
// a drag adds or removes wyr-drop; the offset of -3px draws the 3px line just inside the body's
// edge. max-width keeps the 20em bar from overflowing a narrow page. The media rule only hides the
// hint: the script still makes it, and its drop listeners stay active.
constexpr std::string_view kStyle =
    "#wyr-upload,#wyr-result{white-space:normal}"
    "#wyr-upload progress{width:20em;max-width:100%;vertical-align:middle}"
    ".wyr-drop{outline:3px dashed #36c;outline-offset:-3px}"
    // A touch screen has nothing to drop files with.
    "@media (pointer:coarse){#wyr-drop-hint{display:none}}";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and the
// caller frees nothing. The text must go into the page unescaped: writing its && and < as
// character references would break the script, as browsers do not decode them inside a script
// element.
std::string_view UploadFormScript() { return kScript; }

// Unlike the script, this text comes without its tags, so the caller has to put it inside a style
// element; elsewhere in the page it would show as plain text. It is the same constant on every
// call and can be kept as a view.
std::string_view UploadFormStyle() { return kStyle; }
