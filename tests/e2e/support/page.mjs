// What the page tests share: waiting for the page, screenshots once the map has settled,
// the phones' cards read in one go, and the choice "Send locations here" clicked as a
// user would.

import fs from "node:fs";
import webdriver from "selenium-webdriver";
import { waitFor } from "./processes.mjs";

const { By, until } = webdriver;

// An element as soon as the page has it: a look-up made while a panel is being drawn again
// waits for the new one instead of failing. It chains as findElement does (find(...).click()).
export function find(driver, locator, { timeoutMs = 10000 } = {}) {
  return driver.wait(until.elementLocated(locator), timeoutMs);
}

// WebKit may take long to start on a busy machine: the wait is generous, it times nothing.
export function waitForPage(driver) {
  return waitFor("the page to start", async () =>
    (await driver.executeScript("return document.body.dataset.ready")) === "true", { timeoutMs: 120000 });
}

// After the map's tiles have loaded and faded in (for at most three seconds) and the page
// has painted what it shows now.
export async function screenshot(driver, file) {
  await driver.executeAsyncScript(`
    const done = arguments[0];
    const started = performance.now();
    const settled = () => !document.querySelector(".leaflet-zoom-anim, .map-tiles img:not(.leaflet-tile-loaded)");
    const wait = () => {
      if (settled() || performance.now() - started > 3000) setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(done)), 300);
      else setTimeout(wait, 50);
    };
    wait();`);
  fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
}

// Every phone's card as drawn now, by id: read in one script, since each push may change
// the cards between two looks.
export async function readCards(driver) {
  const cards = await driver.executeScript(`
    return [...document.querySelectorAll('[data-testid="device"]')].map((card) => {
      const part = (id) => card.querySelector('[data-testid="' + id + '"]');
      const shown = (id) => part(id) && !part(id).hidden ? part(id).textContent : "";
      return { id: card.dataset.deviceId, state: card.dataset.state, chosen: card.dataset.chosen === "true",
               name: shown("device-name"), connection: shown("device-connection"), about: shown("device-about"),
               title: shown("device-state"), message: shown("readiness-message"),
               detail: part("device-details").hidden ? "" : part("device-detail").textContent,
               delivery: shown("device-delivery"), sendHere: part("send-here").checked, text: card.innerText };
    });`);
  return new Map(cards.map((card) => [card.id, card]));
}

// Waits until the card of `udid` satisfies `check` (given the card), and gives it.
export function waitForCard(driver, udid, description, check, { timeoutMs = 20000 } = {}) {
  let last = null;
  return waitFor(`${udid}'s card to ${description}`, async () => {
    last = (await readCards(driver)).get(udid) ?? null;
    if (last && check(last)) return last;
    throw new Error(`it shows ${JSON.stringify(last && { state: last.state, chosen: last.chosen, message: last.message, delivery: last.delivery })}`);
  }, { timeoutMs });
}

// Ticks or unticks "Send locations here" on a phone's card, and waits for the program to
// confirm the choice. The card is looked up afresh at each try.
export async function sendHere(driver, udid, on) {
  // Clicked again only when the box shows the other state and no change is on its way: a
  // click that met a card being moved is not lost.
  return waitFor(`${udid}'s card to ${on ? "be chosen" : "be left out"} with a click on "Send locations here"`, async () => {
    const card = (await readCards(driver)).get(udid);
    if (card && card.chosen === on && card.sendHere === on) return card;
    const box = (await driver.findElements(By.css(`[data-testid="device"][data-device-id="${udid}"] [data-testid="send-here"]`)))[0];
    if (box && (await box.isEnabled()) && (await box.isSelected()) !== on) await box.click();
    return false;
  }, { timeoutMs: 20000, intervalMs: 300 });
}
