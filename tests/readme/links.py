"""Every relative link of README.md, sim/README.md and the docs/ pages names a file of the tree, and
every page of docs/ is linked from README.md."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
pages = [root / "README.md", root / "sim" / "README.md", *sorted((root / "docs").glob("*.md"))]
broken = []
for page in pages:
    text = re.sub(r"```.*?```", "", page.read_text(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target) or target.startswith("#"):
            continue
        if not (page.parent / target.split("#")[0]).exists():
            broken.append(f"{page.relative_to(root)}: {target}")
linked = set(re.findall(r"\]\(docs/([^)#]+)", (root / "README.md").read_text()))
unlinked = [p.name for p in sorted((root / "docs").glob("*.md")) if p.name not in linked]
if broken or unlinked:
    sys.exit(f"broken links: {broken}; docs/ pages README.md does not link: {unlinked}")
print(f"links of {len(pages)} pages resolve; README.md links all {len(linked)} pages of docs/")
