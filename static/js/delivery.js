// Whether the newest position reached the chosen phones, as the status card and the map
// show it, from the status the program pushed.

// { state, message, missed }: `state` as the program names it ("none", "no_phone",
// "disconnected", "pending", "delivered", "sent" or "failed"), `message` what to say about
// it ("" when all is well), `missed` when the position reached no chosen phone at all.
export function positionDelivery(status) {
  const delivery = status?.delivery && typeof status.delivery === "object" ? status.delivery : {};
  const state = delivery.state || "none";
  let missed = state === "disconnected" || state === "no_phone";
  if (state === "failed") {
    // One chosen phone failed; another may have taken it.
    const chosen = (Array.isArray(status.devices) ? status.devices : []).filter((d) => d?.chosen);
    missed = !chosen.some((d) => d.last_delivery && d.last_delivery.outcome !== "failed");
  }
  return { state, message: delivery.message || "", missed };
}
