#!/usr/bin/env python3
"""Groups the sources of one test binary for a unity build.

The sources of a group are compiled as one unit, so a name that one of them defines at file
scope (a helper in an anonymous namespace, a constant, a type, a macro), itself or in a test
header that it includes, would clash with, or worse add an overload to, a name that another of
them uses. Two sources never share a group when one defines a name that the other mentions,
unless both take that name from the same header. Sources are taken in the order given, each
into the first group that has room and holds no source it clashes with.

usage: unity_groups.py <source root> <group size> <source>...
prints one line "<group number> <source>" for each source.
"""
import os
import re
import sys

# Definitions at the start of a line: the tests keep their file-scope code unindented.
TYPE = re.compile(r'^(?:template\s*<[^>]*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)')
ALIAS = re.compile(r'^(?:template\s*<[^>]*>\s*)?using\s+(\w+)\s*=')
MACRO = re.compile(r'^\s*#\s*define\s+(\w+)')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
NAMESPACE = re.compile(r'^\s*(?:inline\s+)?namespace\s+([\w:]+)\s*\{')
FUNCTION = re.compile(r'^(?!(?:return|if|for|while|switch|TEST|TEST_F|TEST_P|TYPED_TEST|INSTANTIATE|namespace)\b)'
                      r'[A-Za-z_][\w:<>,\s\*&\[\]]*?(?:[\s\*&]|^)(~?\w+|operator\s*\S+?)\s*\(')
VARIABLE = re.compile(r'(?:^|,)\s*(?:[\w:<>]+[\s\*&]+)*?(\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{)')
DECLARATION = re.compile(r'^(?:static\s+|inline\s+|constexpr\s+|const\s+|thread_local\s+)*'
                         r'(?:std::)?[A-Za-z_][\w:<>]*(?:\s*<[^;(]*>)?[\s\*&]+\w+\s*(?:\[[^\]]*\])?\s*(?:=|\{|;|,)')
# Identifiers that are not members or qualified names: those that a name defined at file scope
# elsewhere could capture.
IDENTIFIER = re.compile(r'(?<![\w.>:])(?<!->)[A-Za-z_]\w*')

_files = {}


def scan(path, root):
    """(names defined at file scope, namespaces opened, words used, test headers included) of one file."""
    if path in _files:
        return _files[path]
    names, spaces, includes = set(), set(), []
    with open(path, encoding='utf-8', errors='replace') as f:
        text = f.read()
    for line in text.splitlines():
        m = INCLUDE.match(line)
        if m:
            for base in (os.path.dirname(path), root):
                candidate = os.path.normpath(os.path.join(base, m.group(1)))
                # The headers of the libraries are made to be included together; those of the
                # tests are not.
                if os.path.isfile(candidate) and f'{os.sep}tests{os.sep}' in candidate[len(root):]:
                    includes.append(candidate)
                    break
            continue
        m = MACRO.match(line)
        if m:
            names.add(m.group(1))
            continue
        # A namespace that one source opens hides, for the sources after it, a namespace of the
        # same name further out: qem::x::testing hides qem::testing within qem::x.
        m = NAMESPACE.match(line)
        if m:
            parts = [part for part in m.group(1).split('::') if part]
            spaces.update((part, '::'.join(parts[:k + 1])) for k, part in enumerate(parts))
            continue
        # A namespace alias may be given again, to the same namespace, in another source.
        if not line or line[0].isspace() or line.startswith(('//', '#', '}', '{', 'namespace')):
            continue
        for pattern in (TYPE, ALIAS):
            m = pattern.match(line)
            if m:
                names.add(m.group(1))
                break
        else:
            if DECLARATION.match(line):
                head = line.split('(', 1)[0] if '(' in line.split('=', 1)[0] else line
                for m in VARIABLE.finditer(head):
                    names.add(m.group(1))
            m = FUNCTION.match(line)
            if m:
                names.add(m.group(1))
    _files[path] = (names, spaces, set(IDENTIFIER.findall(text)), includes)
    return _files[path]


def closure(path, root):
    """(pairs (name, file that defines it), words used) of a source and the test headers it includes."""
    defined, words, pending, seen = set(), set(), [path], set()
    while pending:
        f = pending.pop()
        if f in seen:
            continue
        seen.add(f)
        names, spaces, used, includes = scan(f, root)
        defined |= {(n, f) for n in names}
        # A namespace is one namespace wherever it is opened.
        defined |= {(n, 'namespace ' + path) for n, path in spaces}
        words |= used
        pending.extend(includes)
    return defined, words


def clashes(defined, words, other_defined):
    return any(n in words and (n, f) not in other_defined for n, f in defined)


def main():
    root = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2])
    groups = []  # each: [pairs defined, words used, number of sources]
    for src in sys.argv[3:]:
        defined, words = closure(os.path.abspath(src), root)
        for number, group in enumerate(groups):
            if (group[2] < size and not clashes(defined, group[1], group[0])
                    and not clashes(group[0], words, defined)):
                group[0] |= defined
                group[1] |= words
                group[2] += 1
                break
        else:
            number = len(groups)
            groups.append([set(defined), set(words), 1])
        print(f'{number} {src}')


if __name__ == '__main__':
    main()
