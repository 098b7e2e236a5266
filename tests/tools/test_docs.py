"""The documents name only what exists. Every relative link in README.md,
docs/ and the folder READMEs leads to a file of the checkout (and, with a
#fragment, to a heading of that page), every page of docs/ is linked from
another document, and every path the documents name from the checkout's
top (`src/...`, `tools/...`, in prose or in a command) is a file or folder
of the checkout; in a folder README, a file named without a folder is
one of that folder's. HTML comments (notes for the maintainers) are not
checked, but no document keeps a TODO marker, in a comment or out of
one: it marks a fact still to be placed. A path in a build tree
(`build/...`, `BUILD/...`) is a build product: named, never required in
the source tree.

Run it through CTest (`ctest --test-dir build -R '^tools.docs$'`) or
directly: `python3 tests/tools/test_docs.py`. Standard library only."""

import re
import shutil
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage

REPO = Path(__file__).resolve().parents[2]

# The documents this reads: patterns relative to the checkout's top.
DOCUMENTS = (
    "README.md",
    "docs/**/*.md",
    "src/README.md",
    "tools/emulator/README.md",
    "tools/harness/README.md",
    "tests/fixtures/README.md",
)

# A path the documents name from the checkout's top starts with one of
# these; it must exist. (A folder listed here need not exist until a
# document names something in it.)
SOURCE_ROOTS = ("src", "tools", "tests", "bench", "cmake", "docs", "examples", ".ci")

# A path that starts with one of these is in a build tree: `make build`
# makes it, so the source tree does not hold it.
BUILD_PRODUCTS = ("build", "build-serial", "build-screen", "build-serial-screen", "BUILD", "DIR")

# A link's target: [text](target) and ![alt](target).
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
# A path: a name, a slash and more, not inside a longer path or a URL.
PATH = re.compile(r"(?<![\w./:-])([\w.-]+/[\w.*/-]*)")
# In a folder README, a file named in code without a folder (`boot.py`,
# `include/util.hpp`) is relative to that README's folder.
LOCAL_FILE = re.compile(r"`([\w.-]+(?:/[\w.-]+)*\.(?:py|cpp|hpp|ld|bash|txt|json|md))`")
# A comment is for the maintainers, not the reader: what it names may not
# exist yet (work on its way to main), and it is not checked.
COMMENT = re.compile(r"<!--.*?-->", re.S)
# A fact the documents wait for: none may be left once the work is on main.
MARKER = "TODO"

HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*```")


def documents(root):
    """The documents under `root` as DOCUMENTS names them, each once."""
    found = []
    for pattern in DOCUMENTS:
        for path in sorted(root.glob(pattern)):
            if path.is_file() and path not in found:
                found.append(path)
    return found


def slug(heading):
    """The fragment a heading gets: lower case, punctuation dropped, each
    space a hyphen."""
    text = re.sub(r"[^\w\s-]", "", heading.lower())
    return re.sub(r"\s", "-", text)


def anchors(path):
    """The fragments of a page's headings (a repeated heading gets -1, -2)."""
    seen = {}
    found = set()
    fenced = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        match = None if fenced else HEADING.match(line)
        if match:
            base = slug(match.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
    return found


# A placeholder in a path: a part in capitals (`tests/fixtures/NAME.bin`,
# `docs/tools/TOOL.md`) stands for any name; what comes before it must exist.
PLACEHOLDER = re.compile(r"^[A-Z][A-Z0-9_]+(\.[\w.]+)?$")


def exists(root, name):
    """Whether `name` (relative to `root`, possibly a glob or with a
    placeholder) names something."""
    parts = name.rstrip("/").split("/")
    for index, part in enumerate(parts):
        if PLACEHOLDER.match(part):
            return (root / "/".join(parts[:index])).is_dir()
    if "*" in name:
        return any(root.glob(name))
    return (root / name).exists()


def check_link(root, document, target):
    """The problem with one link's target, or None."""
    if re.match(r"^[a-z][a-z0-9+.-]*:", target):
        return None  # a URL, not a file of the checkout
    file_part, _, fragment = target.partition("#")
    linked = (document.parent / file_part).resolve() if file_part else document.resolve()
    try:
        linked.relative_to(root.resolve())
    except ValueError:
        return f"links outside the checkout: {target}"
    if not linked.exists():
        return f"links to a file that does not exist: {target}"
    if fragment and linked.suffix == ".md" and fragment not in anchors(linked):
        return f"links to a heading {linked.name} does not have: {target}"
    return None


def named_paths(text):
    """The paths a document's text names from the checkout's top, and the
    build products it names, link targets left out (they are relative to
    the document)."""
    text = LINK.sub(lambda m: m.group(0).replace(m.group(1), ""), text)
    sources, products = [], []
    for match in PATH.finditer(text):
        name = match.group(1).rstrip(".-")
        first = name.split("/", 1)[0]
        if first in SOURCE_ROOTS:
            sources.append(name)
        elif first in BUILD_PRODUCTS:
            products.append(name)
    return sources, products


def is_folder_readme(root, document):
    """A README of a folder of the checkout other than its top and docs/."""
    folder = document.parent.relative_to(root)
    return document.name == "README.md" and folder.parts and folder.parts[0] != "docs"


def local_files(text):
    """The files a folder README names in code relative to its folder: those
    whose path does not start at the checkout's top or in a build tree."""
    text = LINK.sub(lambda m: m.group(0).replace(m.group(1), ""), text)
    names = []
    for name in LOCAL_FILE.findall(text):
        first = name.split("/", 1)[0]
        if first not in SOURCE_ROOTS and first not in BUILD_PRODUCTS and name not in names:
            names.append(name)
    return names


def problems(root):
    """Every broken link, orphaned page and missing path of the documents
    under `root`, as "DOCUMENT: what is wrong" lines."""
    found = []
    docs = documents(root)
    linked = set()
    for document in docs:
        whole = document.read_text(encoding="utf-8")
        text = COMMENT.sub("", whole)
        shown = document.relative_to(root)
        for number, line in enumerate(whole.splitlines(), 1):
            if MARKER in line:
                found.append(f"{shown}: line {number} holds a {MARKER} marker")
        for target in LINK.findall(text):
            problem = check_link(root, document, target)
            if problem:
                found.append(f"{shown}: {problem}")
            elif target.partition("#")[0]:
                linked.add((document.parent / target.partition("#")[0]).resolve())
        sources, _ = named_paths(text)
        for name in sources:
            if not exists(root, name):
                found.append(f"{shown}: names a path that does not exist: {name}")
        if is_folder_readme(root, document):
            for name in local_files(text):
                if not (document.parent / name).exists():
                    found.append(f"{shown}: names a file its folder does not hold: {name}")
    for document in docs:
        if document.name != "README.md" or document.parent != root:
            if document.resolve() not in linked:
                found.append(f"{document.relative_to(root)}: no document links to it")
    return found


class Documents(unittest.TestCase):
    def plant(self, files):
        """A checkout of `files` (name: text) in a directory of its own."""
        root = Path(tempfile.mkdtemp(prefix="kestrune-docs-"))
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        return root

    def test_the_checkouts_documents_name_only_what_exists(self):
        self.assertIn(REPO / "README.md", documents(REPO))
        self.assertTrue(any(p.parent.name == "docs" for p in documents(REPO)))
        self.assertEqual(problems(REPO), [])

    def test_the_readme_stays_a_front_page(self):
        lines = (REPO / "README.md").read_text(encoding="utf-8").count("\n")
        self.assertLessEqual(lines, 200, "README.md is a front page: move the rest to docs/")

    def test_a_sound_checkout_has_no_problem(self):
        root = self.plant({
            "README.md": "See [the page](docs/page.md#a-heading) and `src/kernel.cpp`, "
                         "built into `build/kestrune.elf` and `BUILD/serial/kestrune.iso`.\n",
            "docs/page.md": "# A heading\n\nBack to [the front](../README.md), "
                            "[here](#a-heading), `src/*.cpp` and `src/NAME.cpp`.\n",
            "src/kernel.cpp": "",
        })
        self.assertEqual(problems(root), [])

    def test_every_planted_fault_is_found(self):
        cases = [
            ("a link to a missing file", "[gone](docs/gone.md)",
             "links to a file that does not exist: docs/gone.md"),
            ("a link to a missing heading", "[page](docs/page.md#no-such-heading)",
             "links to a heading page.md does not have"),
            ("a link out of the checkout", "[up](../elsewhere.md)", "links outside the checkout"),
            ("a missing path in prose", "the walk is in `src/walk.cpp`.",
             "names a path that does not exist: src/walk.cpp"),
            ("a missing path in a command", "    tools/replay tests/fixtures/gone.bin\n",
             "names a path that does not exist: tests/fixtures/gone.bin"),
            ("a glob that matches nothing", "every `tests/test_*.py`",
             "names a path that does not exist: tests/test_*.py"),
            ("a placeholder in a missing folder", "`tests/gone/NAME.bin`",
             "names a path that does not exist: tests/gone/NAME.bin"),
            ("a missing path after a comment", "<!-- `src/soon.cpp` --> `src/gone.cpp`",
             "names a path that does not exist: src/gone.cpp"),
            ("a marker left in a comment", "<!-- TODO: its wording -->",
             "line 1 holds a TODO marker"),
            ("a marker left in the text", "one line (TODO: its wording)",
             "line 1 holds a TODO marker"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                root = self.plant({"README.md": f"[page](docs/page.md) {text}\n",
                                   "docs/page.md": "# Page\n", "src/kernel.cpp": "",
                                   "tools/replay": ""})
                found = problems(root)
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_a_folder_readme_names_its_own_files(self):
        root = self.plant({"README.md": "[harness](tools/harness/README.md)\n",
                           "tools/harness/README.md":
                               "Start at `boot.py` and `lib/run.py`, then `gone.py` and "
                               "`lib/gone.py`; `tools/harness/boot.py`, a `grub.cfg`.\n",
                           "tools/harness/boot.py": "", "tools/harness/lib/run.py": ""})
        self.assertEqual(problems(root), [
            "tools/harness/README.md: names a file its folder does not hold: gone.py",
            "tools/harness/README.md: names a file its folder does not hold: lib/gone.py"])

    def test_a_comment_is_not_checked(self):
        root = self.plant({"README.md": "<!-- a note: `src/soon.cpp`, [soon](docs/soon.md)\n"
                                        "still to come -->\n"})
        self.assertEqual(problems(root), [])

    def test_an_orphaned_page_is_found(self):
        root = self.plant({"README.md": "nothing linked\n", "docs/lost.md": "# Lost\n"})
        self.assertEqual(problems(root), ["docs/lost.md: no document links to it"])

    def test_build_products_are_named_not_required(self):
        sources, products = named_paths(
            "`build/pc/kestrune.iso`, `build-serial/kestrune.elf`, `BUILD/first-stage/`, "
            "`DIR/kestrune.iso`, `src/include/util.hpp`, https://example.org/src/x, /dev/sdb")
        self.assertEqual(sources, ["src/include/util.hpp"])
        self.assertEqual(products, ["build/pc/kestrune.iso", "build-serial/kestrune.elf",
                                    "BUILD/first-stage/", "DIR/kestrune.iso"])

    def test_headings_give_the_fragments_links_use(self):
        root = self.plant({"page.md": "# On a real machine's GRUB menu\n## `--record`: the record\n"
                                      "```\n# not a heading\n```\n## Twice\n## Twice\n"})
        self.assertEqual(anchors(root / "page.md"),
                         {"on-a-real-machines-grub-menu", "--record-the-record", "twice", "twice-1"})


if __name__ == "__main__":
    standalone.main()
