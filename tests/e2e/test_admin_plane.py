"""The web administration attacked as a lesser administrator, another site and an anonymous
visitor would: rights between accounts, session identifiers, cross-site commands, lock-outs
after lost rights, includes through links, and the audit trail."""
import http.client
import os
import urllib.parse

import pytest

from test_web_front import ACCESS_DENIED, LOGIN_PAGE, PASSWORD, Browser

INDEX_PAGE = "<html><body><p>index of %%SERVERNAME%%</p>%%INCLUDE%part.html%</body></html>"


@pytest.fixture
def web(server):
    docs = server.dir / "httpdocs"
    (docs / "login.html").write_text(LOGIN_PAGE)
    (docs / "index.html").write_text(INDEX_PAGE)
    (docs / "part.html").write_text("<p>part</p>")
    server.standard_ini(servers={"server_cfg Test": {"ServerUDPPort": server.udp_port,
                                                      "ServerName": "Web Test"}})
    server.start(f"-adminpw={PASSWORD}")
    return server


def logged_in(server, user="admin", password=PASSWORD):
    browser = Browser(server.http_port)
    browser.get("/")
    assert browser.login(server.udp_port, user=user, password=password) == "index.html"
    return browser


def command(browser, name, **fields):
    """Posts a command as the pages do and returns the redirect target, decoded."""
    response, _ = browser.request("POST", f"/{name}.CXCMD", body=urllib.parse.urlencode(fields))
    assert response.status == 302, response.status
    return urllib.parse.unquote(response.getheader("Location"))


def add_account(browser, name, password, server_admin="0", super_admin="0"):
    return command(browser, "ADD_CLIENT", CLIENTLOGINNAME=name, CLIENTPW1=password,
                   CLIENTPW2=password, CLIENTSERVERADMIN=server_admin,
                   CLIENTSUPERSERVERADMIN=super_admin)


def test_a_server_administrator_cannot_take_over_the_super_administrator(web):
    admin = logged_in(web)
    assert "was added" in add_account(admin, "lesser", "lesserpw", server_admin="1")
    lesser = logged_in(web, "lesser", "lesserpw")

    # The session page cannot make the lesser account a super administrator...
    lesser.get("/session?ParamName=superadmin&Param=1")
    lesser.get("/session?ParamName=username&Param=admin")
    # ...nor can its forms reach the super administrator's account or grant the bit.
    target = command(lesser, "EDIT_CLIENT", CLIENT="admin", CLIENTPW1="taken", CLIENTPW2="taken",
                     CLIENTSERVERADMIN="1", CLIENTSUPERSERVERADMIN="1")
    assert target.startswith("error_box.html?") and "only a super administrator" in target
    command(lesser, "ASK_DELETE_CLIENT", CLIENT="admin")
    target = command(lesser, "DELETE_CLIENT")
    assert target.startswith("error_box.html?") and "user admin not deleted" in target
    target = add_account(lesser, "sneaky", "x", super_admin="1")
    assert target.startswith("error_box.html?") and "only a super administrator" in target

    # The super administrator's password still works and nothing was added.
    logged_in(web)
    log = web.log_text()
    assert log.count("Refused: lesser from 127.0.0.1: ") == 5
    assert "Audit: admin from 127.0.0.1: added account 'lesser' on server_cfg Test with rights 1" in log
    assert "lesserpw" not in log


def test_the_identifier_changes_at_login_and_the_old_one_is_dead(web):
    browser = Browser(web.http_port)
    browser.get("/")
    before = browser.cookie
    assert browser.login(web.udp_port) == "index.html"
    after = browser.cookie
    assert after != before
    browser.cookie = before
    assert browser.get("/index.html")[1].decode() == LOGIN_PAGE
    browser.cookie = after
    assert b"index of Web Test" in browser.get("/index.html")[1]


def test_a_flood_of_cookieless_requests_leaves_administrators_logged_in(web):
    admin = logged_in(web)
    conn = http.client.HTTPConnection("127.0.0.1", web.http_port, timeout=10)
    try:
        for _ in range(11000):
            conn.request("GET", "/")
            conn.getresponse().read()
    finally:
        conn.close()
    assert b"index of Web Test" in admin.get("/index.html")[1]


def test_commands_from_another_site_are_refused(web):
    admin = logged_in(web)
    own = f"http://127.0.0.1:{web.http_port}"
    for headers in ({"Origin": f"http://127.0.0.1:{web.http_port + 1}"},
                    {"Sec-Fetch-Site": "cross-site"}):
        response, data = admin.request("POST", "/ADD_CLIENT.CXCMD", headers=headers,
                                       body="CLIENTLOGINNAME=csrf&CLIENTPW1=a&CLIENTPW2=a")
        assert (response.status, data.decode()) == (403, ACCESS_DENIED)
        assert response.getheader("X-Content-Type-Options") == "nosniff"
    response, _ = admin.request("POST", "/ADD_CLIENT.CXCMD",
                                headers={"Origin": own, "Sec-Fetch-Site": "same-origin"},
                                body="CLIENTLOGINNAME=csrf&CLIENTPW1=a&CLIENTPW2=a")
    assert "was added" in urllib.parse.unquote(response.getheader("Location"))
    log = web.log_text()
    assert log.count("Refused: admin from 127.0.0.1: cross-site command /ADD_CLIENT.CXCMD") == 2
    assert log.count("added account 'csrf'") == 1


def test_a_session_whose_account_was_deleted_can_log_out_and_in_again(web):
    admin = logged_in(web)
    add_account(admin, "temp", "temppw", server_admin="1", super_admin="1")
    temp = logged_in(web, "temp", "temppw")
    command(admin, "ASK_DELETE_CLIENT", CLIENT="temp")
    assert command(admin, "DELETE_CLIENT").startswith("ok_box.html?")
    assert temp.get("/index.html")[0].status == 403
    assert temp.get("/login.html")[1].decode() == LOGIN_PAGE
    response, _ = temp.get("/logout.cxcmd")
    assert (response.status, response.getheader("Location")) == (302, "login.html")
    assert temp.login(web.udp_port) == "index.html"
    assert b"index of Web Test" in temp.get("/index.html")[1]


def test_an_include_through_a_link_out_of_the_folder_includes_nothing(server):
    docs = server.dir / "httpdocs"
    (docs / "login.html").write_text(LOGIN_PAGE)
    (docs / "index.html").write_text(INDEX_PAGE)
    (server.dir / "secret.html").write_text("<p>outside the document folder</p>")
    os.symlink(server.dir / "secret.html", docs / "part.html")
    server.standard_ini()
    server.start(f"-adminpw={PASSWORD}")
    page = logged_in(server).get("/index.html")[1].decode()
    assert "index of" in page and "outside" not in page
