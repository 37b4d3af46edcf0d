// The order of the page's scripts: each may use the top-level names of the scripts before it,
// never those of one after it. Names are found in the code with comments, strings and regular
// expressions blanked out; Node's standard library only, as the build.

// A slash begins a regular expression where no value stands before it: after an operator or
// a keyword, not after a name, a number or a closing bracket.
function startsRegex(before) {
  const t = before.trimEnd();
  return !/[\w$)\]]$/.test(t) ||
    /(?:^|[^\w$.])(?:return|typeof|instanceof|in|of|new|delete|void|throw|case|do|else|yield|await)$/.test(t);
}

// Blanks out comments, strings and regular expressions, keeping template literals' ${…} parts,
// so only code is left to look for names in. Line breaks stay, for the messages.
function codeOnly(src) {
  let out = '';
  let i = 0;
  const braces = []; // for each open ${: the brace depth at which it closes
  let depth = 0;
  const blank = (s) => s.replace(/[^\n]/g, ' ');
  while (i < src.length) {
    const c = src[i];
    const d = src[i + 1];
    if (c === '/' && d === '/') {
      const j = src.indexOf('\n', i);
      const end = j < 0 ? src.length : j;
      out += blank(src.slice(i, end));
      i = end;
    } else if (c === '/' && d === '*') {
      const j = src.indexOf('*/', i + 2);
      const end = j < 0 ? src.length : j + 2;
      out += blank(src.slice(i, end));
      i = end;
    } else if (c === '\'' || c === '"' || (c === '/' && startsRegex(out))) {
      let j = i + 1;
      let cls = false;
      while (j < src.length && (src[j] !== c || cls)) {
        if (src[j] === '\\') j++;
        else if (c === '/' && src[j] === '[') cls = true;
        else if (c === '/' && src[j] === ']') cls = false;
        j++;
      }
      if (c === '/') while (/[a-z]/.test(src[j + 1] || '')) j++;
      out += ' ' + blank(src.slice(i + 1, j + 1));
      i = j + 1;
    } else if (c === '`' || (c === '}' && braces.length && braces[braces.length - 1] === depth)) {
      if (c === '}') braces.pop();
      // the text of a template up to its end or its next ${
      let j = i + 1;
      while (j < src.length && src[j] !== '`' && !(src[j] === '$' && src[j + 1] === '{')) {
        if (src[j] === '\\') j++;
        j++;
      }
      if (src[j] === '$') {
        out += ' ' + blank(src.slice(i + 1, j)) + '  ';
        braces.push(depth);
        i = j + 2;
      } else {
        out += ' ' + blank(src.slice(i + 1, j + 1));
        i = j + 1;
      }
    } else {
      if (c === '{') depth++;
      else if (c === '}') depth--;
      out += c;
      i++;
    }
  }
  return out;
}

const DECL = /^(?:async\s+)?(?:function\*?|class|const|let|var)\s+([A-Za-z_$][\w$]*)/gm;

// Each script may use the top-level names of the scripts before it in the order, never of one
// after it: then no two scripts use each other's names, and reading them in order, every name
// is known where it is used. Returns the faults as text, none when the order holds.
export function orderFaults(scripts) {
  const code = scripts.map(([file, src]) => [file, codeOnly(src)]);
  const owner = new Map();
  const faults = [];
  code.forEach(([file, src], at) => {
    for (const m of src.matchAll(DECL)) {
      if (owner.has(m[1])) faults.push(`${file}: ${m[1]} is declared in ${code[owner.get(m[1])][0]} already`);
      else owner.set(m[1], at);
    }
  });
  code.forEach(([file, src], at) => {
    const seen = new Set();
    for (const m of src.matchAll(/(?<!\.\s*)(?<![\w$])[A-Za-z_$][\w$]*/g)) {
      const name = m[0];
      const from = owner.get(name);
      if (from === undefined || from <= at || seen.has(name)) continue;
      // a key in an object literal names no variable
      const after = src.slice(m.index + name.length).match(/^\s*(.)/);
      const before = src.slice(0, m.index).match(/(\S)\s*$/);
      if (after && after[1] === ':' && before && '{,'.includes(before[1])) continue;
      seen.add(name);
      const line = src.slice(0, m.index).split('\n').length;
      faults.push(`${file}:${line}: ${name} is declared in ${code[from][0]}, which comes after it`);
    }
  });
  return faults;
}
