"""The web admin console in headless Chromium against a running server: the secret is entered once,
the live counters show, a cache entry pushed through the API is deleted with its button, and an
address is banned and unbanned from the DDoS panel."""
import json
import os
import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(ROOT, "examples", "demo", "web_admin.html")
SECRET = "console-secret"
AUTH = {"X-Admin-Secret": SECRET}  # what a header-adding browser sends


@pytest.fixture
def browser():
    profile = tempfile.mkdtemp(prefix="vk-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}"):
        opts.add_argument(flag)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=opts)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def wait(driver, cond, timeout=15):
    return WebDriverWait(driver, timeout, poll_frequency=0.1).until(lambda d: cond())


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def cache_keys(srv):
    status, _, body = srv.admin("GET", "/cache/report")
    assert status == 200
    return {e["key"] for e in json.loads(body)["entries"]}


def start_server(velkora, conf=None):
    with open(PAGE, "rb") as f:
        page = f.read()
    return velkora(conf=conf or {}, files={"web_admin.html": page})


def test_console_counters_cache_delete_and_ddos(velkora, browser):
    srv = start_server(velkora)
    # The dropped key holds a space and a "+": the page encodes it and the server decodes it.
    for key in ("console:keep", "console drop+1"):
        status, _, _ = srv.admin("POST", "/cache/json", body=json.dumps({"key": key, "data": '{"v": 1}'}))
        assert status == 200
    for _ in range(4):
        srv.get("/seen-by-the-counters")

    browser.get(f"http://127.0.0.1:{srv.admin_port}/__cv_admin__/")
    wait(browser, lambda: text(browser, "stat-total").isdigit() and int(text(browser, "stat-total")) >= 4)
    assert text(browser, "stat-entries") == "2"
    assert text(browser, "stat-hitrate").endswith("%")

    # Counters are live: new traffic shows up without a reload.
    before = int(text(browser, "stat-total"))
    for _ in range(3):
        srv.get("/more")
    wait(browser, lambda: int(text(browser, "stat-total")) >= before + 3)

    # Delete one cache entry with its button.
    def row(key):
        return browser.find_elements(By.CSS_SELECTOR, f'#cache-rows tr[data-key="{key}"]')
    wait(browser, lambda: row("console drop+1") and row("console:keep"))
    row("console drop+1")[0].find_element(By.CSS_SELECTOR, "button.delete-key").click()
    wait(browser, lambda: not row("console drop+1"))
    assert row("console:keep")
    assert cache_keys(srv) == {"console:keep"}
    wait(browser, lambda: text(browser, "stat-entries") == "1")

    # Ban an address from the DDoS panel, then unban it.
    browser.find_element(By.ID, "ban-ip").send_keys("10.20.30.40")
    browser.find_element(By.ID, "ban-reason").send_keys("from the console")
    browser.find_element(By.CSS_SELECTOR, "#ban-form button[type=submit]").click()

    def ban_row():
        return browser.find_elements(By.CSS_SELECTOR, '#blacklist-rows tr[data-ip="10.20.30.40"]')
    wait(browser, ban_row)
    assert "from the console" in ban_row()[0].text
    stats = json.loads(srv.admin("GET", "/ddos/stats")[2])
    assert [(e["ip"], e["reason"]) for e in stats["blacklist"]] == [("10.20.30.40", "from the console")]
    ban_row()[0].find_element(By.CSS_SELECTOR, "button.unban").click()
    wait(browser, lambda: not ban_row())
    assert json.loads(srv.admin("GET", "/ddos/stats")[2])["blacklisted"] == 0

    # The rules and configuration panels are filled from the API.
    wait(browser, lambda: '"secret_configured": false' in text(browser, "config-text"))


def test_console_sends_the_secret_entered_once(velkora, browser):
    srv = start_server(velkora, {"admin_secret": SECRET})
    # Every admin route, the page included, needs the secret: a plain navigation is refused.
    browser.get(f"http://127.0.0.1:{srv.admin_port}/__cv_admin__/")
    assert "Unauthorized" in browser.find_element(By.TAG_NAME, "body").text

    # Load the page itself with the header added by the browser, then take the header away again:
    # from then on only what the page sends on its own counts.
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": AUTH})
    browser.get(f"http://127.0.0.1:{srv.admin_port}/__cv_admin__/")
    browser.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})
    browser.find_element(By.ID, "refresh-config").click()
    wait(browser, lambda: "Unauthorized" in text(browser, "notice"))

    browser.find_element(By.ID, "secret").send_keys(SECRET)
    browser.find_element(By.CSS_SELECTOR, "#secret-form button[type=submit]").click()
    wait(browser, lambda: '"secret_configured": true' in text(browser, "config-text"))
    assert browser.execute_script("return sessionStorage.getItem('velkora_admin_secret')") == SECRET
    assert SECRET not in browser.find_element(By.TAG_NAME, "body").text
    # The live counters keep working with the stored secret.
    before = int(text(browser, "stat-total")) if text(browser, "stat-total").isdigit() else -1
    srv.get("/after-secret")
    wait(browser, lambda: text(browser, "stat-total").isdigit() and int(text(browser, "stat-total")) > before)
    assert text(browser, "notice") == ""
