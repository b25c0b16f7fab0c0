#!/usr/bin/python3
"""Top-10 overlap of Velkora's answers with SQLite FTS5's BM25 ranking on the search-bench corpus.

    fulltext_quality.py CORPUS.jsonl QUERIES.txt VELKORA_TOP.txt [SEARCH_BENCH_DIR]

VELKORA_TOP.txt is what `fulltext_bench --corpus … --queries … --top FILE` writes (query, tab, the
first ten ids). FTS5 gets the same table the search-bench anchor builds (one column, unicode61,
rowid = line number = Velkora's id) and `ORDER BY rank` (bm25()) with the words joined by OR, as the
anchor's OR queries. Prints the mean and median overlap (documents shared by the two top tens, of
10) per query class and overall. Needs Debian's python3 (FTS5 compiled into its libsqlite3).
"""
import os, sqlite3, statistics, sys, tempfile

corpus, queries, top = sys.argv[1:4]
sb = sys.argv[4] if len(sys.argv) > 4 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "..", "..", "shared", "search-bench")
sys.path.insert(0, sb)
from benchlib import doc_text, load_docs  # noqa: E402

texts = [doc_text(d) for d in load_docs(corpus)]
work = tempfile.mkdtemp(prefix="vk-ft-quality-")
db = os.path.join(work, "fts5.db")
con = sqlite3.connect(db, isolation_level=None)
con.execute("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='unicode61')")
con.execute("BEGIN")
con.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)", ((i + 1, t) for i, t in enumerate(texts)))
con.execute("COMMIT")

mine = {}
for line in open(top):
    q, _, ids = line.rstrip("\n").partition("\t")
    mine[q] = [int(x) for x in ids.split()]
by_class = {"single": [], "pair": []}
for q in (l.strip() for l in open(queries)):
    if not q:
        continue
    m = " OR ".join('"%s"' % w for w in q.split())
    theirs = [r[0] for r in con.execute("SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", (m,))]
    shared = len(set(theirs) & set(mine.get(q, [])))
    # A query with fewer than ten matches can share at most as many.
    by_class["single" if len(q.split()) == 1 else "pair"].append((shared, min(10, len(theirs))))
con.close()
os.remove(db)
os.rmdir(work)
for k, v in list(by_class.items()) + [("all", by_class["single"] + by_class["pair"])]:
    sh = [s for s, _ in v]
    full = [s for s, n in v if n == 10]
    print(f"{k:7} queries {len(v):4}  overlap mean {statistics.mean(sh):.2f} median {statistics.median(sh):.1f} of 10"
          f"  (queries with ten FTS5 matches: mean {statistics.mean(full):.2f})")
