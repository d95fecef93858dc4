// Texts of any length in a page, without freezing it. A browser lays a run
// without spaces out in a time that grows with the square of its length (a
// 100 KB run took 20 s), so a text is never one piece of the document: it is
// shown in blocks of at most BLOCK_UNITS, each laid out only while it is on
// the screen (content-visibility), and a text longer than a view shows is
// cut, with a button that shows the rest and one that copies the whole.
// Copying a selection gives the text's own characters, without the breaks
// between its blocks.
//
// The phone page's module, also served to the desktop page.

// The most UTF-16 units in one block.
export const BLOCK_UNITS = 1024;

const BLOCK_STYLE =
  'display:block;white-space:pre-wrap;overflow-wrap:anywhere;' +
  'content-visibility:auto;contain-intrinsic-size:auto 12em';

// How far into `text` a cut at most `limit` units in may go: never between
// the two halves of a surrogate pair.
export function cutPoint(text, limit) {
  if (text.length <= limit) return text.length;
  const code = text.charCodeAt(limit - 1);
  return code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit;
}

// `text` cut to at most `limit` units, with "…" when something was cut.
export function preview(text, limit) {
  const at = cutPoint(text, limit);
  return at < text.length ? text.slice(0, at) + '…' : text;
}

const isSpace = (code) => code === 32 || code === 10 || code === 9 || code === 13;

// Where the block that starts at `start` ends: `size` units on, or after the
// last white space of its last quarter when it has one.
function blockEnd(text, start, size) {
  const end = start + size;
  if (end >= text.length) return text.length;
  for (let at = end; at > start + (size * 3) / 4; at -= 1) {
    if (isSpace(text.charCodeAt(at - 1))) return at;
  }
  return cutPoint(text, end);
}

// `text` in blocks (see blockEnd); the empty text is no block.
export function splitBlocks(text, size = BLOCK_UNITS) {
  const blocks = [];
  for (let start = 0; start < text.length;) {
    const end = blockEnd(text, start, size);
    blocks.push(text.slice(start, end));
    start = end;
  }
  return blocks;
}

function element(tag, text, style) {
  const node = document.createElement(tag);
  if (text) node.textContent = text;
  if (style) node.style.cssText = style;
  return node;
}

function button(text, onclick) {
  const node = element('button', text);
  node.type = 'button';
  node.addEventListener('click', onclick);
  return node;
}

// A button that copies `text()` and says whether it could.
export function copyButton(text) {
  const copy = button('Copy', async () => {
    try {
      await navigator.clipboard.writeText(text());
      copy.textContent = 'Copied';
    } catch {
      copy.textContent = 'Could not copy';
    }
  });
  return copy;
}

// A view of a text in `host` (emptied; a <p> or any element): set(text)
// shows it, a text that begins with the one shown before by adding its new
// end only (append(piece) adds a piece to it). A text of one block is one
// text node, as textContent would make it; a longer one is a row of
// blocks. At most `shown` units are shown until "Show all" is pressed;
// after a text longer than that comes a line that says how much is left,
// with the buttons "Show all" and "Copy" (the whole text).
export function createTextView(host, shown = Infinity) {
  const left = document.createTextNode('');
  const showAll = button('Show all', () => {
    all = true;
    draw(text, true);
  });
  const copy = copyButton(() => text);
  const more = element('span', '', 'display:block');
  more.className = 'text-more';
  more.append(left, showAll, ' ', copy);
  host.replaceChildren();
  let text = '';
  let blocks = []; // the texts of the blocks, host's first children
  let starts = []; // where each block starts in the text
  let all = false; // "Show all" was pressed

  const held = () => (blocks.length === 0 ? 0 : starts.at(-1) + blocks.at(-1).length);

  function addBlocks(pieces, alone) {
    const nodes = pieces.map((piece) => {
      starts.push(held());
      blocks.push(piece);
      return alone ? document.createTextNode(piece) : element('span', piece, BLOCK_STYLE);
    });
    if (more.parentNode === host) more.before(...nodes);
    else host.append(...nodes);
  }

  // Shows `next`; `grew`: it begins with the text shown before.
  function draw(next, grew) {
    const visible = all ? next : next.slice(0, cutPoint(next, shown));
    if (!grew || blocks.length < 2) {
      const pieces = splitBlocks(visible);
      host.replaceChildren();
      blocks = [];
      starts = [];
      addBlocks(pieces, pieces.length === 1);
    } else if (visible.length > held()) {
      // The last block and what came after it are split again.
      const from = starts.pop();
      blocks.pop();
      host.children[blocks.length].remove();
      addBlocks(splitBlocks(visible.slice(from)), false);
    }
    if (next.length <= shown) more.remove();
    else if (more.parentNode !== host) host.append(more);
    showAll.hidden = visible.length === next.length;
    left.data = showAll.hidden
      ? ''
      : `… ${(next.length - visible.length).toLocaleString('en')} more characters `;
  }

  // A copied selection inside the blocks: the text's own characters.
  host.addEventListener('copy', (event) => {
    const selection = document.getSelection();
    if (blocks.length < 2 || !selection || selection.rangeCount === 0 || !event.clipboardData) return;
    const range = selection.getRangeAt(0);
    const from = offsetOf(range.startContainer, range.startOffset);
    const to = offsetOf(range.endContainer, range.endOffset);
    if (from === null || to === null) return;
    event.clipboardData.setData('text/plain', text.slice(from, to));
    event.preventDefault();
  });

  // The text's offset of a selection's boundary point among the blocks (two
  // or more), or null outside them.
  function offsetOf(node, offset) {
    if (node === host) return offset < blocks.length ? starts[offset] : held();
    const inText = node.nodeType === Node.TEXT_NODE;
    const block = inText ? node.parentNode : node;
    const index = block.parentNode === host ? Array.prototype.indexOf.call(host.children, block) : -1;
    if (index < 0 || index >= blocks.length) return null;
    if (inText) return starts[index] + offset;
    return offset === 0 ? starts[index] : starts[index] + blocks[index].length;
  }

  return {
    set(next) {
      const grew = text !== '' && next.startsWith(text);
      text = next;
      draw(next, grew);
    },
    append(piece) {
      text += piece;
      draw(text, true);
    },
    text: () => text,
  };
}
