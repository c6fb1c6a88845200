"""The catalogue routes against fakes of the video site (plain HTTP on 18480)
and of its Data API (TLS on 18444, certificate from the test CA)."""
import json
import re
import time
from urllib.parse import quote

import pytest
import requests

from catalogue_fakes import (DATA_API_PORT, SITE_PORT, FakeService, header_names, page, recorded_page)

BASE = "http://127.0.0.1:8080"
BROWSER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/120.0.0.0 Safari/537.36")
TOKEN = "ya29.test-token-0123456789abcdef"


@pytest.fixture
def site():
    s = FakeService(SITE_PORT).start()
    yield s
    s.stop()


@pytest.fixture
def data_api():
    s = FakeService(DATA_API_PORT, tls="server").start()
    yield s
    s.stop()


def get(path, headers=None, timeout=60):
    r = requests.get(BASE + path, headers=headers or {}, timeout=timeout)
    return r.status_code, r.content


def get_json(path, headers=None, timeout=60):
    status, body = get(path, headers, timeout)
    assert status == 200, body
    return json.loads(body)


def video(vid, title="T", channel="C", duration="3:00"):
    return {"videoRenderer": {"videoId": vid, "title": {"simpleText": title},
                              "ownerText": {"runs": [{"text": channel}]}, "lengthText": {"simpleText": duration}}}


def videos_page(videos, **extra):
    data = dict(extra)
    data["contents"] = videos
    return page(json.dumps(data))


def search_target(text):
    return "/results?search_query=" + quote(text, safe="/_.-~")


# ---- pages: search, playlists, channels ------------------------------------------------

def test_search_sends_the_browser_request_and_replies_items(site, server):
    text = "Türkiye & a+b/ç"
    site.on(search_target(text), videos_page([video("abcdefghijk", "Şarkı", "Kanal", "4:05")]))
    status, body = get("/api/search?q=" + quote(text, safe=""))
    assert status == 200
    assert body == (b'{"results": [{"id": "abcdefghijk", "title": "\\u015eark\\u0131", "channel": "Kanal", '
                    b'"duration": "4:05", "thumbnail": "https://i.ytimg.com/vi/abcdefghijk/hqdefault.jpg", "views": ""}]}')
    assert site.targets() == ["/results?search_query=T%C3%BCrkiye%20%26%20a%2Bb/%C3%A7"]
    headers = site.requests[0][1]
    assert header_names(headers) == ["Host", "User-Agent", "Accept-Language", "Cookie"]
    values = dict(headers)
    assert values["Host"] == f"127.0.0.1:{SITE_PORT}"
    assert values["User-Agent"] == BROWSER_AGENT
    assert values["Accept-Language"] == "tr-TR,tr;q=0.9,en-US;q=0.8,en;q=0.7"
    assert re.fullmatch(r"XQOFKEA=NYH\+gp\.78834447-50-g4\.hd\+TN\+326; SOCS=[A-Za-z0-9_-]{42}", values["Cookie"])


def test_search_without_query_fetches_nothing(site, server):
    assert get("/api/search") == (200, b'{"results": []}')
    assert get("/api/search?q=") == (200, b'{"results": []}')
    assert site.targets() == []


def test_search_of_recorded_page_and_failing_pages(site, server):
    site.on(search_target("recorded"), recorded_page("search_videos.html"))
    site.on(search_target("broken"), b"internal", status=500)
    site.on(search_target("odd"), page('{"videoRenderer": {"videoId": "x", "title": {"runs": []}}}'))
    assert len(get_json("/api/search?q=recorded")["results"]) == 1
    assert get_json("/api/search?q=broken") == {"results": []}
    assert get_json("/api/search?q=odd") == {"results": []}
    assert get_json("/api/search?q=unknown") == {"results": []}


def test_playlist_from_recorded_page(site, server):
    site.on("/playlist?list=PLabc", recorded_page("playlist.html"))
    reply = get_json("/api/playlist?url=" + quote("https://www.youtube.com/playlist?list=PLabc", safe=""))
    assert list(reply) == ["title", "id", "items"]
    assert reply["title"] == "C++ Template Metaprogramming"
    assert reply["id"] == "PLabc"
    assert len(reply["items"]) == 14
    assert get("/api/playlist") == (200, b'{"title": "", "items": []}')


def test_mix_attempts_in_order_until_items(site, server):
    watch = "/watch?v=FAqYW76GLPA&list=RDFAqYW76GLPA&start_radio=1"
    site.on(watch, b"down", status=503)
    site.on(watch, recorded_page("mix_watch.html"))
    site.on("/playlist?list=RDFAqYW76GLPA", recorded_page("playlist_unavailable.html"))
    reply = get_json("/api/playlist?url=RDFAqYW76GLPA")
    assert site.targets() == [watch, "/playlist?list=RDFAqYW76GLPA", watch]
    assert reply["title"] == "YouTube Mix"
    assert len(reply["items"]) == 42


def test_channel_by_handle_from_recorded_pages(site, server):
    site.on("/@EEVblog", recorded_page("channel_playlists.html"))
    site.on("/@EEVblog/playlists", recorded_page("channel_podcasts.html"))
    site.on("/@EEVblog/videos", videos_page([video("v1", channel=""), video("v2", channel="YouTube")]))
    reply = get_json("/api/channel?handle=EEVblog")
    assert site.targets() == ["/@EEVblog", "/@EEVblog/playlists", "/@EEVblog/videos"]
    assert list(reply) == ["success", "channel", "playlists", "videos"]
    assert reply["success"] is True
    assert reply["channel"]["title"] == "EEVblog"
    assert reply["channel"]["handle"] == "@EEVblog"
    assert reply["channel"]["url"] == f"http://127.0.0.1:{SITE_PORT}/@EEVblog"
    assert reply["channel"]["avatar"].startswith("https://yt3.googleusercontent.com/")
    assert len(reply["playlists"]) == 3 and all(list(p) == ["id", "title", "thumbnail"] for p in reply["playlists"])
    assert [v["channel"] for v in reply["videos"]] == ["EEVblog", "EEVblog"]


def test_channel_failures(site, server):
    missing = "Kullan\\u0131c\\u0131 ad\\u0131 belirtilmedi".encode()
    assert get("/api/channel") == (200, b'{"success": false, "error": "' + missing + b'"}')
    site.on("/@nodata", b"<html>no data</html>")
    not_found = {"success": False, "error": "Kanal bulunamadı veya bağlantı kurulamadı."}
    assert get_json("/api/channel?handle=nodata") == not_found
    failed = get_json("/api/channel?handle=gone")
    assert failed["success"] is False and failed["error"]
    # A full URL on another host is never fetched, even when it would reach the fake.
    site.clear()
    for url in (f"http://localhost:{SITE_PORT}/@x", "http://10.255.255.1/@x", f"http://127.0.0.1.nip.io:{SITE_PORT}/"):
        assert get_json("/api/channel?url=" + quote(url, safe="")) == not_found
    assert site.targets() == []
    # The video site's own host is fetched without the query and trailing slashes.
    site.on("/@ok", page('{"header": {"pageHeaderRenderer": {"pageTitle": "Ok"}}}'))
    reply = get_json("/api/channel?url=" + quote(f"http://127.0.0.1:{SITE_PORT}/@ok//?x=1", safe=""))
    assert reply["channel"] == {"title": "Ok", "handle": "", "avatar": "https://s.ytimg.com/youtube/img/creator/avatar/default_avatar.jpg",
                                "url": f"http://127.0.0.1:{SITE_PORT}/@ok"}
    assert site.targets() == ["/@ok", "/@ok/playlists", "/@ok/videos"]


# ---- trends --------------------------------------------------------------------------------

MUSIC_SEARCHES = ["Türkiye Trend Müzik", "Trend Müzik Türkiye", "En Çok Dinlenen Türkçe Şarkılar"]


def test_trending_music_is_collected_once_then_cached(site, server):
    site.on(search_target(MUSIC_SEARCHES[0]), videos_page([video("a"), video("long", duration="1:00:00")]))
    site.on(search_target(MUSIC_SEARCHES[1]), videos_page([video("a"), video("b", duration="59:59")]))
    site.on(search_target(MUSIC_SEARCHES[2]), videos_page([video("c")]))
    assert [i["id"] for i in get_json("/api/trending")["results"]] == ["a", "b", "c"]
    assert site.targets() == [search_target(q) for q in MUSIC_SEARCHES]
    site.clear()
    assert [i["id"] for i in get_json("/api/trending?mode=music")["results"]] == ["a", "b", "c"]
    assert [i["id"] for i in get_json("/api/trending?mode=VIDEO")["results"]] == ["a", "b", "c"]
    assert site.targets() == []


def test_trending_videos_page_and_fallbacks(site, server):
    site.on("/feed/trending", videos_page([video("v%02d" % i) for i in range(30)]))
    assert len(get_json("/api/trending?mode=video")["results"]) == 25
    assert site.targets() == ["/feed/trending"]
    site.clear()
    # A trending page that fails sends the server to the fallback search.
    site.answers["/feed/trending"] = []
    site.on("/feed/trending", b"gone", status=404)
    site.on(search_target("Türkiye Trend"), videos_page([video("fallback1")]))
    assert [i["id"] for i in get_json("/api/trending?mode=video")["results"]] == ["fallback1"]
    assert site.targets() == ["/feed/trending", search_target("Türkiye Trend")]


def test_trending_videos_page_that_never_answers_times_out(site, server):
    site.on("/feed/trending", videos_page([video("late")]), delay=14)
    site.on(search_target("Türkiye Trend"), videos_page([video("fallback1")]))
    started = time.monotonic()
    assert [i["id"] for i in get_json("/api/trending?mode=video", timeout=40)["results"]] == ["fallback1"]
    assert time.monotonic() - started < 14  # the server gave up before the page came


# ---- Data API --------------------------------------------------------------------------------

CHANNELS = "/youtube/v3/channels?part=snippet,contentDetails,statistics&mine=true"
PLAYLISTS = "/youtube/v3/playlists?part=snippet,contentDetails&mine=true&maxResults=50"
LIKED = "/youtube/v3/videos?part=snippet,contentDetails&myRating=like&maxResults=50"


def api_json(value):
    return json.dumps(value).encode()


def test_me_needs_a_token(data_api, server):
    assert get("/api/youtube/me") == (400, b'{"success": false, "error": "Token bulunamad\\u0131"}')
    assert get("/api/youtube/me", {"Authorization": "bearer x"})[0] == 400
    assert data_api.targets() == []


def test_me_sends_the_token_over_verified_tls(data_api, server):
    data_api.on(CHANNELS, api_json({"items": [{"id": "UC1", "snippet": {"title": "Ben", "customUrl": "@ben",
                                                                        "thumbnails": {"default": {"url": "https://a"}}},
                                               "statistics": {"subscriberCount": "12", "videoCount": "3"}}]}),
                content_type="application/json")
    body = get("/api/youtube/me", {"Authorization": "Bearer  " + TOKEN + "  "})[1]
    assert body == (b'{"success": true, "user": {"id": "UC1", "title": "Ben", "customUrl": "@ben", "avatar": "https://a", '
                    b'"subscribers": "12", "videoCount": "3"}}')
    assert data_api.targets() == [CHANNELS]
    headers = data_api.requests[0][1]
    assert header_names(headers) == ["Host", "Authorization", "Accept", "User-Agent"]
    assert dict(headers)["Authorization"] == "Bearer " + TOKEN
    assert dict(headers)["Accept"] == "application/json"
    assert dict(headers)["User-Agent"] == "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"
    # The query parameter wins over the header.
    data_api.clear()
    get("/api/youtube/me?token=from-query", {"Authorization": "Bearer from-header"})
    assert dict(data_api.requests[0][1])["Authorization"] == "Bearer from-query"


def test_refused_token_gives_empty_results(data_api, server):
    for target in (CHANNELS, PLAYLISTS, LIKED):
        data_api.on(target, b'{"error": {"code": 401}}', status=401, content_type="application/json")
    assert get("/api/youtube/me?token=expired") == (200, b'{"success": false, "user": {}}')
    assert get("/api/youtube/playlists?token=expired") == (200, b'{"playlists": []}')
    assert get("/api/youtube/liked") == (200, b'{"items": []}')
    # Without a token the request still goes out, with an empty bearer token.
    assert data_api.targets()[-1] == LIKED
    assert dict(data_api.requests[-1][1])["Authorization"].strip() == "Bearer"


def test_library_lists(data_api, site, server):
    data_api.on(PLAYLISTS, api_json({"items": [{"id": "PL1", "snippet": {"title": "Yol", "channelTitle": "Ben"},
                                                "contentDetails": {"itemCount": 7}}]}))
    data_api.on(LIKED, api_json({"items": [
        {"id": "short1", "snippet": {"title": "a"}, "contentDetails": {"duration": "PT1M5S"}},
        {"id": "keep1", "snippet": {"title": "b", "channelTitle": "K"}, "contentDetails": {"duration": "PT1H2M3S"}},
        {"id": "tag1", "snippet": {"title": "c", "description": "#Shorts"}, "contentDetails": {"duration": "PT9M"}}]}))
    data_api.on("/youtube/v3/playlistItems?part=snippet,contentDetails&playlistId=PL%201/%C3%A7&maxResults=50",
                api_json({"items": [{"snippet": {"title": "x", "resourceId": {"videoId": "x1"},
                                                 "videoOwnerChannelTitle": "", "channelTitle": "Mine"}}]}))
    auth = {"Authorization": "Bearer " + TOKEN}
    assert get_json("/api/youtube/playlists", auth) == {"playlists": [
        {"id": "PL1", "title": "Yol", "itemCount": 7, "thumbnail": "", "channelTitle": "Ben"}]}
    assert get_json("/api/youtube/liked", auth) == {"items": [
        {"id": "keep1", "title": "b", "channel": "K", "thumbnail": "https://i.ytimg.com/vi/keep1/hqdefault.jpg",
         "duration": "62:03"}]}
    assert get_json("/api/youtube/playlist_items?playlist_id=" + quote("PL 1/ç", safe=""), auth) == {"items": [
        {"id": "x1", "title": "x", "channel": "", "thumbnail": "https://i.ytimg.com/vi/x1/hqdefault.jpg"}]}
    # Mixes are answered by a search, without the Data API and without a token.
    data_api.clear()
    site.on(search_target("Sezen Aksu şarkıları"), videos_page([video("s1", "Gülümse"), video("s2", "Yaz #SHORTS")]))
    assert [i["id"] for i in get_json("/api/youtube/playlist_items?id=mix_Sezen_Aksu")["items"]] == ["s1"]
    assert data_api.targets() == []


def test_foryou_is_built_once_per_token(data_api, site, server):
    assert get("/api/youtube/foryou") == (200, b'{"mixes": [], "items": []}')
    assert data_api.targets() == [] and site.targets() == []

    data_api.on("/youtube/v3/videos?part=snippet,contentDetails&myRating=like&maxResults=25",
                api_json({"items": [{"id": "l1", "snippet": {"title": "a", "channelTitle": "TarkanVEVO"},
                                     "contentDetails": {"duration": "PT3M"}}]}))
    data_api.on("/youtube/v3/subscriptions?part=snippet&mine=true&maxResults=10",
                api_json({"items": [{"snippet": {"title": "Sezen Aksu - Topic"}}]}))
    site.on(search_target("Tarkan şarkıları"), videos_page([video("t1", channel="Tarkan")]))
    site.on(search_target(MUSIC_SEARCHES[0]), videos_page([video("m%d" % i) for i in range(30)]))
    reply = get_json("/api/youtube/foryou?token=" + TOKEN)
    assert [m["id"] for m in reply["mixes"]] == ["mix_Tarkan", "mix_Tarkan", "mix_Sezen_Aksu"]
    assert reply["items"][:2] == [
        {"id": "l1", "title": "a", "channel": "TarkanVEVO", "thumbnail": "https://i.ytimg.com/vi/l1/hqdefault.jpg",
         "duration": "3:00"},
        {"id": "t1", "title": "T", "channel": "Tarkan", "duration": "3:00",
         "thumbnail": "https://i.ytimg.com/vi/t1/hqdefault.jpg", "views": ""}]
    assert len(reply["items"]) == 30
    assert len(data_api.targets()) == 2
    data_api.clear()
    site.clear()
    assert get_json("/api/youtube/foryou", {"Authorization": "Bearer " + TOKEN}) == reply
    assert data_api.targets() == [] and site.targets() == []


def test_untrusted_certificate_is_refused(server):
    fake = FakeService(DATA_API_PORT, tls="untrusted").start()
    try:
        fake.on(CHANNELS, api_json({"items": [{"id": "UC1"}]}))
        assert get("/api/youtube/me?token=" + TOKEN) == (200, b'{"success": false, "user": {}}')
        assert fake.connections >= 1  # the server did connect...
        assert fake.targets() == []   # ...and sent nothing over the unverified link
    finally:
        fake.stop()


# ---- OAuth settings, and where tokens never go ----------------------------------------------------

def test_oauth_config_round_trip(server):
    assert get("/api/oauth/config") == (200, b'{"client_id": "", "auto_connect": true}')
    r = requests.post(BASE + "/api/oauth/config", data='["a", {"ç": 1}]'.encode(), timeout=10)
    assert r.status_code == 200
    assert r.content == b'{"status": "saved", "config": ["a", {"\\u00e7": 1}]}'
    assert get("/api/oauth/config") == (200, b'["a", {"\\u00e7": 1}]')
    stored = (server.base_dir / "oauth_config.json").read_text()
    assert stored == '[\n  "a",\n  {\n    "\\u00e7": 1\n  }\n]'
    r = requests.post(BASE + "/api/oauth/config", data=b"{not json", timeout=10)
    assert (r.status_code, r.content) == (500, b"")
    assert (server.base_dir / "oauth_config.json").read_text() == stored


def test_tokens_stay_out_of_files_and_replies(data_api, site, server):
    data_api.on(LIKED, api_json({"items": []}))
    replies = [get("/api/youtube/liked?token=" + TOKEN)[1],
               get("/api/youtube/me", {"Authorization": "Bearer " + TOKEN})[1],
               get("/api/youtube/foryou?token=" + TOKEN)[1],
               get("/api/youtube/playlists?token=" + quote(TOKEN + "\r\nX-Injected: 1", safe=""))[1]]
    assert all(TOKEN.encode() not in r for r in replies)
    # The token with a line break in it was refused before anything was sent.
    assert all("X-Injected" not in name for _, headers in data_api.requests for name, _ in headers)
    assert "/youtube/v3/playlists?part=snippet,contentDetails&mine=true&maxResults=50" not in data_api.targets()
    server.stop()
    for path in server.root.rglob("*"):
        if path.is_file():
            assert TOKEN.encode() not in path.read_bytes(), path
