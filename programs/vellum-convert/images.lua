-- Writes the document's own images (embedded media and data: addresses) into the work folder
-- and points their links at the placeholder names. Nothing is fetched from outside the
-- document: an image that is neither is replaced by its description.
local dir = os.getenv("VELLUM_IMAGE_DIR")
local nonce = os.getenv("VELLUM_NONCE")
local list_path = os.getenv("VELLUM_IMAGE_LIST")
local local_dir = os.getenv("VELLUM_LOCAL_IMAGES")
local sheets = os.getenv("VELLUM_SHEETS") == "1"

local names = {}
local count = 0
local list = io.open(list_path, "w")
local dropped = 0

local extensions = {
  ["image/png"] = "png", ["image/jpeg"] = "jpg", ["image/jpg"] = "jpg", ["image/gif"] = "gif",
  ["image/svg+xml"] = "svg", ["image/webp"] = "webp", ["image/bmp"] = "bmp", ["image/tiff"] = "tif",
  ["image/x-emf"] = "emf", ["image/emf"] = "emf", ["image/x-wmf"] = "wmf", ["image/wmf"] = "wmf",
}

local function extension(mime, src)
  mime = (mime or ""):lower():gsub(";.*$", "")
  if extensions[mime] then return extensions[mime] end
  local ext = src:match("%.([%w]+)$")
  if ext and #ext <= 5 and not src:match("^data:") then return ext:lower() end
  return "bin"
end

-- Only files our own intermediate step wrote beside the document: a plain name, no folders.
local function read_local(src)
  if not local_dir or not src:match("^[%w][%w%._%-]*$") then return nil end
  local f = io.open(local_dir .. "/" .. src, "rb")
  if not f then return nil end
  local bytes = f:read("a")
  f:close()
  return bytes
end

local function fetch(src)
  if src:match("^data:") then
    local ok, mime, contents = pcall(pandoc.mediabag.fetch, src)
    if ok and contents then return mime, contents end
    return nil
  end
  local mime, contents = pandoc.mediabag.lookup(src)
  if contents then return mime, contents end
  local bytes = read_local(src)
  if bytes then return nil, bytes end
  return nil
end

function Image(el)
  local key = el.src
  if not names[key] then
    local mime, contents = fetch(key)
    if not contents then
      dropped = dropped + 1
      return el.caption
    end
    count = count + 1
    local name = string.format("img-%03d.%s", count, extension(mime, key))
    local f = assert(io.open(dir .. "/" .. name, "wb"))
    f:write(contents)
    f:close()
    list:write(name, "\n")
    names[key] = name
  end
  el.src = "__ASSETS_" .. nonce .. "__/" .. names[key]
  -- Sizes would turn the link into raw HTML; the note keeps the plain Markdown form.
  el.attributes = {}
  el.classes = {}
  el.identifier = ""
  return el
end

-- Wrappers that the Markdown form has no use for (chapters of a book, styled spans).
function Div(el) return el.content end
function Span(el) return el.content end

-- A spreadsheet saved as a web page has a table of contents whose links point at anchors the
-- note will not have, anchors in empty paragraphs and rules between its sheets: the sheets' own
-- headings are enough.
local function only_anchor_links(block)
  if block.t ~= "Para" and block.t ~= "Plain" then return false end
  local links = 0
  for _, inline in ipairs(block.content) do
    if inline.t == "Link" and inline.target:match("^#") then
      links = links + 1
    elseif inline.t ~= "Space" and inline.t ~= "SoftBreak" and inline.t ~= "LineBreak" then
      return false
    end
  end
  return links > 0
end

local function sheet_blocks(blocks)
  local kept = {}
  for _, block in ipairs(blocks) do
    local empty = (block.t == "Para" or block.t == "Plain") and #block.content == 0
    if block.t ~= "HorizontalRule" and not empty and not only_anchor_links(block) then table.insert(kept, block) end
  end
  -- The contents' heading, now with nothing under it.
  if #kept >= 2 and kept[1].t == "Header" and kept[2].t == "Header" and kept[2].level <= kept[1].level then
    table.remove(kept, 1)
  end
  return kept
end

function Pandoc(doc)
  list:write("#dropped ", tostring(dropped), "\n")
  list:close()
  if sheets then doc.blocks = sheet_blocks(doc.blocks) end
  return doc
end
