"""Site files of shared hosting against the lines the real binary prints at start-up and reload."""
import re

LOADED = re.compile(r"✅ Loaded site config: (\S+) \(TTL: (-?\d+), Rate Limit: (-?\d+)\)")

# file name -> (content, printed (ttl, rate) or None when the file is no site)
SITES = {
    "shop.conf": ("# only comments\n\n#cache_ttl=5\n", ("3600", "0")),
    "padded.conf": ("  cache_ttl  =  600  \n\trate_limit\t=\t9\t\n", ("600", "9")),
    "nothing.conf": ("cache_ttl=\n", ("3600", "0")),
    "blank.conf": ("cache_ttl= \n", ("0", "0")),
    "unknown.conf": ("mode=fast\nrate_limit=3\n", ("3600", "3")),
    "a.b.conf": ("cache_ttl=7\n", ("7", "0")),
    "noise.conf": (b"\x00\xff\xfe=\x01\nrate_limit=4\nno equals sign\n" + b"backend_target=" + b"x" * 600 + b"\n",
                   ("3600", "4")),
    "crlf.conf": ("cache_ttl=11\r\nrate_limit=12\r\n", ("11", "12")),
    ".hidden.conf": ("cache_ttl=1\n", None),
    "shop.conf.bak": ("cache_ttl=1\n", None),
    "README": ("cache_ttl=1\n", None),
}


def site_files(prefix="sites/"):
    return {prefix + name: content for name, (content, _) in SITES.items()}


def loaded(text):
    return {m.group(1): (m.group(2), m.group(3)) for m in LOADED.finditer(text)}


def test_site_files_against_printed_lines(velkora, tmp_path):
    srv = velkora(conf={"shared_hosting_enabled": 1, "sites_dir": str(tmp_path / "sites") + "/"},
                  files=site_files())
    out = srv.output()
    want = {name[:-len(".conf")]: printed for name, (_, printed) in SITES.items() if printed}
    assert loaded(out) == want
    assert "⚠️ Unknown site config key: mode = fast\n" in out
    # Binary noise in a site file costs nothing but its line: the server serves on.
    assert srv.get("/")[0] in (200, 404, 502)


def test_sites_are_read_again_on_reload_and_never_when_off(velkora, tmp_path):
    srv = velkora(conf={"shared_hosting_enabled": 0, "sites_dir": str(tmp_path / "sites") + "/",
                        "admin_secret": "s"},
                  files={"sites/one.conf": "rate_limit=1\n"})
    assert "Loaded site config" not in srv.output()
    conf = (tmp_path / "velkora.conf").read_text().replace("shared_hosting_enabled = 0", "shared_hosting_enabled = 1")
    (tmp_path / "velkora.conf").write_text(conf)
    (tmp_path / "sites" / "two.conf").write_text("cache_ttl=2\n")
    status, _, body = srv.admin("POST", "/reload", headers={"X-Admin-Secret": "s"})
    assert status == 200
    assert loaded(srv.output()) == {"one": ("3600", "1"), "two": ("2", "0")}
    status, _, _ = srv.admin("POST", "/reload", headers={"X-Admin-Secret": "s"})
    assert status == 200 and srv.output().count("Loaded site config: two") == 2


def test_at_most_256_sites_are_loaded(velkora, tmp_path):
    files = {f"sites/s{i:03d}.conf": f"rate_limit={i}\n" for i in range(300)}
    srv = velkora(conf={"shared_hosting_enabled": 1, "sites_dir": str(tmp_path / "sites")}, files=files)
    out = srv.output()
    assert len(loaded(out)) == 256
    assert out.count("not loaded: at most 256 sites") == 44  # every one left out is named


def test_site_file_linking_outside_the_directory_is_refused(velkora, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "secret.conf").write_text("rate_limit=77\n")
    (tmp_path / "sites").mkdir()
    (tmp_path / "sites" / "in.conf").write_text("rate_limit=5\n")
    (tmp_path / "sites" / "evil.conf").symlink_to(tmp_path / "elsewhere" / "secret.conf")
    (tmp_path / "sites" / "alias.conf").symlink_to("in.conf")  # a link within the directory is fine
    srv = velkora(conf={"shared_hosting_enabled": 1, "sites_dir": str(tmp_path / "sites")})
    out = srv.output()
    assert loaded(out) == {"in": ("3600", "5"), "alias": ("3600", "5")}
    assert "❌ Site config evil refused" in out
